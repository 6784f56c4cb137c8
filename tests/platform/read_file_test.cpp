// platform::read_file: a small file read whole up to a limit, a longer one cut one byte past it
// so that the caller can tell the two apart, and the open's failures as they are.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

using test_support::write_bytes;

// Bytes that differ from one offset to the next, so that a read from the wrong place shows.
std::string counting(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

struct ReadCase {
  const char* name;
  std::optional<std::string> content;  // none: no file at all
  std::size_t limit;
  FinalLink link;
  bool through_link;                  // the path is a symbolic link to the file
  std::optional<std::string> expect;  // the bytes read; none: the open fails
  int os_code;                        // the failure's POSIX code
};

TEST(ReadFile, ReadsUpToTheLimitAndOneBytePastIt) {
  const std::string big = counting((std::size_t{200} << 10) + 3);
  const std::vector<ReadCase> cases = {
      {"an empty file", "", 10, FinalLink::NotFollowed, false, "", 0},
      {"shorter than the limit", "short", 10, FinalLink::NotFollowed, false, "short", 0},
      {"exactly the limit", "0123456789", 10, FinalLink::NotFollowed, false, "0123456789", 0},
      {"one byte longer", "0123456789A", 10, FinalLink::NotFollowed, false, "0123456789A", 0},
      {"far longer", big, 10, FinalLink::NotFollowed, false, big.substr(0, 11), 0},
      {"longer, a limit of nothing", "xy", 0, FinalLink::NotFollowed, false, "x", 0},
      {"larger than one read, no limit", big, kWholeFile, FinalLink::NotFollowed, false, big, 0},
      {"larger than one read, exactly the limit", big, big.size(), FinalLink::NotFollowed, false,
       big, 0},
      {"larger than one read, one byte longer", big, big.size() - 1, FinalLink::NotFollowed, false,
       big, 0},
      {"larger than one read, cut", big, (std::size_t{64} << 10) + 5, FinalLink::NotFollowed, false,
       big.substr(0, (std::size_t{64} << 10) + 6), 0},
      {"missing", std::nullopt, 10, FinalLink::NotFollowed, false, std::nullopt, ENOENT},
      {"a link, not followed", "linked", 10, FinalLink::NotFollowed, true, std::nullopt, ELOOP},
      {"a link, followed", "linked", 10, FinalLink::Followed, true, "linked", 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempDir dir;
    const fs::path file = dir.path() / "file";
    if (c.content) write_bytes(file, *c.content);
    fs::path path = file;
    if (c.through_link) {
      path = dir.path() / "link";
      fs::create_symlink(file, path);
    }
    auto read = read_file(path, c.limit, c.link);
    if (c.expect) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(read->size(), c.expect->size());
      EXPECT_TRUE(*read == *c.expect);
    } else {
      ASSERT_FALSE(read.has_value());
      test_support::expect_os_error(read.error(), c.os_code);
    }
  }
}

TEST(ReadFile, AFolderIsNoFile) {
  const test_support::TempDir dir;
  auto read = read_file(dir.path(), kWholeFile);
  ASSERT_FALSE(read.has_value());
  test_support::expect_os_error(read.error(), EISDIR);
}

}  // namespace
}  // namespace velmora::platform
