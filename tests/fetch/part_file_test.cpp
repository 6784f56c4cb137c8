/*
 * Checks how the bytes of an unfinished download are found again, continued, restarted and finally
 * turned into the archive. The first test lays files beside an archive path by hand and compares
 * what PartFile::find reports. The second takes one archive path through a chain of PartFile
 * objects, so each step relies on the files that the step before it left on the disk, and its
 * blocks cannot be reordered freely.
 */
#include "fetch/part_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::logic {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

// Used as text to compare with the second line of the information; no test here starts a download
// from it.
constexpr const char* kUrl = "http://127.0.0.1:1/packages/2.0/velmora-linux.zip";

// One state of the disk and what find must report for it. A refused state is expected as 0 held
// bytes together with an empty validator.
struct FindCase {
  const char* name;
  std::function<void(const fs::path& archive)> leave;
  std::uint64_t held;
  const char* validator;
};

// Only a partial file whose information names the same URL and a validator is continued.
TEST(PartFile, HeldBytesCountOnlyForTheSameUrlWithAValidator) {
  // Writes the text exactly as given, so that a case can hold information that is malformed on
  // purpose.
  const auto info = [](const fs::path& archive, const std::string& text) {
    write_bytes(part_info_path(archive), text);
  };
  // The first case is the accepted form: header, URL, quoted validator and whole length, each on a
  // line ended by a bare line feed. With 5 bytes held of 10 there is something left to fetch.
  const FindCase cases[] = {
      {"same URL",
       [&](const fs::path& a) {
         write_bytes(part_path(a), "12345");
         info(a, std::string("velmora-partial-download 2\n") + kUrl + "\n\"e1\"\n10\n");
       },
       5, "\"e1\""},
      {"another URL",
       [&](const fs::path& a) {
         write_bytes(part_path(a), "12345");
         info(a, "velmora-partial-download 2\nhttp://elsewhere/x.zip\n\"e1\"\n10\n");
       },
       0, ""},
      {"no validator",
       [&](const fs::path& a) {
         write_bytes(part_path(a), "12345");
         info(a, std::string("velmora-partial-download 2\n") + kUrl + "\n\n10\n");
       },
       0, ""},
      {"unknown header",
       [&](const fs::path& a) {
         write_bytes(part_path(a), "12345");
         info(a, std::string("something else\n") + kUrl + "\n\"e1\"\n");
       },
       0, ""},
      {"no information", [&](const fs::path& a) { write_bytes(part_path(a), "12345"); }, 0, ""},
      // The one grammar the writer uses, and nothing else.
      {"no length",
       [&](const fs::path& a) {
         write_bytes(part_path(a), "12345");
         info(a, std::string("velmora-partial-download 2\n") + kUrl + "\n\"e1\"\n");
       },
       0, ""},
      {"a length with a leading zero",
       [&](const fs::path& a) {
         write_bytes(part_path(a), "12345");
         // Read as a decimal number, 010 is still 10 and more than the 5 bytes held, so only its
         // spelling can cause the refusal.
         info(a, std::string("velmora-partial-download 2\n") + kUrl + "\n\"e1\"\n010\n");
       },
       0, ""},
      {"lines ending in CR LF",
       [&](const fs::path& a) {
         write_bytes(part_path(a), "12345");
         info(a, std::string("velmora-partial-download 2\r\n") + kUrl + "\r\n\"e1\"\r\n10\r\n");
       },
       0, ""},
      {"a validator with a control byte",
       [&](const fs::path& a) {
         write_bytes(part_path(a), "12345");
         info(a, std::string("velmora-partial-download 2\n") + kUrl + "\n\"e\x01\"\n10\n");
       },
       0, ""},
      {"the format before the length was kept",
       [&](const fs::path& a) {
         write_bytes(part_path(a), "12345");
         info(a, std::string("velmora-partial-download 1\n") + kUrl + "\n\"e1\"\n");
       },
       0, ""},
      {"a partial file as long as the whole",
       [&](const fs::path& a) {
         // Ten bytes held of ten leave no remainder to ask for, so find reports none held.
         write_bytes(part_path(a), "1234567890");
         info(a, std::string("velmora-partial-download 2\n") + kUrl + "\n\"e1\"\n10\n");
       },
       0, ""},
      {"no partial file",
       [&](const fs::path& a) {
         info(a, std::string("velmora-partial-download 2\n") + kUrl + "\n\"e1\"\n10\n");
       },
       0, ""},
      {"a link as the partial file",
       [&](const fs::path& a) {
         // The target holds the same 5 bytes as the accepted case, so a find that followed the
         // link would report 5 rather than 0.
         write_bytes(a.parent_path() / "elsewhere", "12345");
         fs::create_symlink(a.parent_path() / "elsewhere", part_path(a));
         info(a, std::string("velmora-partial-download 2\n") + kUrl + "\n\"e1\"\n10\n");
       },
       0, ""},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that files left by one cannot decide the result of the next.
    test_support::TempDir dir;
    const fs::path archive = dir.path() / "velmora-2.0.zip";
    c.leave(archive);
    const PartFile part = PartFile::find(archive, kUrl);
    EXPECT_EQ(part.held(), c.held);
    EXPECT_EQ(part.validator(), c.validator);
  }
}

// A partial file grows by what is written, starts over when told, and takes the archive's name
// when complete; its information goes with it.
TEST(PartFile, ContinuesStartsOverAndCompletes) {
  test_support::TempDir dir;
  const fs::path archive = dir.path() / "updates" / "velmora-2.0.zip";
  // The span does not own its bytes. A string made from a literal in the call lives until the end
  // of that full expression, so the span must not be used after the write returns.
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  {
    // The inner scope destroys this object before the files are read, so what follows depends only
    // on what is on the disk.
    PartFile part = PartFile::find(archive, kUrl);
    ASSERT_TRUE(part.start(0, "\"e1\"", 10));
    ASSERT_TRUE(part.write(bytes("abcd")));
    part.keep();
  }
  EXPECT_EQ(read_bytes(part_path(archive)), "abcd");
  PartFile again = PartFile::find(archive, kUrl);
  ASSERT_EQ(again.held(), 4u);
  // The offset equals the bytes held: 4 from the first run and 6 written now make the length of 10
  // given to start.
  ASSERT_TRUE(again.start(4, "\"e1\"", 10));
  ASSERT_TRUE(again.write(bytes("efghij")));
  ASSERT_TRUE(again.complete());
  EXPECT_EQ(read_bytes(archive), "abcdefghij");
  EXPECT_FALSE(fs::exists(part_path(archive)));
  EXPECT_FALSE(fs::exists(part_info_path(archive)));

  PartFile over = PartFile::find(archive, kUrl);
  // The completed download left no partial file, so this one begins at 0 with a new validator and
  // length.
  ASSERT_TRUE(over.start(0, "\"e2\"", 20));
  ASSERT_TRUE(over.write(bytes("xyz")));
  over.keep();
  EXPECT_EQ(read_bytes(part_path(archive)), "xyz");
  EXPECT_EQ(PartFile::find(archive, kUrl).validator(), "\"e2\"");
  EXPECT_EQ(PartFile::find(archive, kUrl).length(), 20u);

  // Held bytes that nothing was added to are kept as they were.
  PartFile untouched = PartFile::find(archive, kUrl);
  untouched.keep();
  EXPECT_EQ(read_bytes(part_path(archive)), "xyz");
  EXPECT_EQ(PartFile::find(archive, kUrl).held(), 3u);

  // Bytes of an answer without a validator, or without a length, are never continued; the
  // validator of an earlier answer does not stay with them, and they do not stay on the disk.
  for (const auto& [validator, length] :
       {std::pair<std::string, std::optional<std::uint64_t>>{"", 20},
        std::pair<std::string, std::optional<std::uint64_t>>{"\"e3\"", std::nullopt},
        std::pair<std::string, std::optional<std::uint64_t>>{"", std::nullopt}}) {
    // The first round finds the 3 bytes kept above and restarts from 0; later rounds find nothing,
    // as the round before removed its files.
    PartFile restarted = PartFile::find(archive, kUrl);
    ASSERT_TRUE(restarted.start(0, validator, length));
    ASSERT_TRUE(restarted.write(bytes("uvw")));
    restarted.keep();
    EXPECT_EQ(PartFile::find(archive, kUrl).held(), 0u);
    EXPECT_FALSE(fs::exists(part_info_path(archive)));
    EXPECT_FALSE(fs::exists(part_path(archive)));
  }
  // Nor does a partial file that an earlier run left without its information.
  write_bytes(part_path(archive), "left");
  PartFile::find(archive, kUrl).keep();
  EXPECT_FALSE(fs::exists(part_path(archive)));
  // The files of this older object are already gone, so discard must also leave things as they are
  // when there is nothing to remove.
  over.discard();
  EXPECT_FALSE(fs::exists(part_path(archive)));
  EXPECT_FALSE(fs::exists(part_info_path(archive)));
}

}  // namespace
}  // namespace velmora::logic
