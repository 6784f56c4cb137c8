#include "unpack/unzip.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fetch/part_file.h"
#include "place/space.h"
#include "test_support/os_text.h"
#include "test_support/rerun.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "test_support/tree.h"
#include "test_support/unpack_streamed.h"
#include "test_support/zip_maker.h"
#include "unpack/unpack_ahead.h"

namespace velmora::logic {
namespace {

namespace fs = std::filesystem;
using test_support::find_bytes;
using test_support::make_zip;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::ZipItem;

using test_support::os_text;

std::uint32_t permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---- entry names ----------------------------------------------------------------------------

struct NameCase {
  std::string name;
  std::optional<EntryPath> expected;
};

TEST(EntryPath, SplitsOnBothSeparatorsAndRefusesNamesLeavingTheFolder) {
  const std::vector<NameCase> cases = {
      {"a.txt", EntryPath{{"a.txt"}, false}},
      {"data/pack/a.bin", EntryPath{{"data", "pack", "a.bin"}, false}},
      {"data\\pack\\a.bin", EntryPath{{"data", "pack", "a.bin"}, false}},
      {"data/", EntryPath{{"data"}, true}},
      {"data\\", EntryPath{{"data"}, true}},
      {"./a//b/./c", EntryPath{{"a", "b", "c"}, false}},
      {"a..b/..c", EntryPath{{"a..b", "..c"}, false}},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/b/..", std::nullopt},
      {"..", std::nullopt},
      {"/abs", std::nullopt},
      {"\\abs", std::nullopt},
      {"C:x", std::nullopt},
      {"c:\\x", std::nullopt},
      {"C:", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_path(c.name), c.expected) << "name: " << c.name;
  }
}

TEST(EntryMode, KeepsOnlyTheRwxBitsOfUnixEntries) {
  struct ModeCase {
    std::uint8_t system;
    std::uint32_t mode;
    std::uint32_t expected;
  };
  const std::vector<ModeCase> cases = {
      {ZIP_OPSYS_UNIX, 0100755, 0755}, {ZIP_OPSYS_UNIX, 0100600, 0600},
      {ZIP_OPSYS_UNIX, 0104755, 0755},  // setuid dropped
      {ZIP_OPSYS_UNIX, 0102775, 0775},  // setgid dropped
      {ZIP_OPSYS_UNIX, 0101777, 0777},  // sticky dropped
      {ZIP_OPSYS_UNIX, 0120777, 0644},  // symbolic link: a regular file
      {ZIP_OPSYS_UNIX, 0, 0644},        // no mode stored
      {ZIP_OPSYS_DOS, 0100755, 0644},  {ZIP_OPSYS_WINDOWS_NTFS, 0, 0644},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_mode(c.system, c.mode << 16), c.expected)
        << "system " << int(c.system) << " mode " << std::oct << c.mode;
  }
}

// ---- unpacking ------------------------------------------------------------------------------

std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// How an archive reaches the unpack: whole, or written piece by piece as a download writes it,
// its entries unpacked ahead as they arrive (as a remote installation does).
enum class Arrival { Whole, Streamed };

std::string arrival_name(const ::testing::TestParamInfo<Arrival>& info) {
  return info.param == Arrival::Whole ? "Whole" : "Streamed";
}

// A temporary folder with the target folder "client" inside it (not created); archives are
// written to a folder of their own and unpacked from there, arriving as the parameter says.
class UnzipTest : public ::testing::TestWithParam<Arrival> {
 protected:
  fs::path root() const { return temp_.path(); }
  fs::path target() const { return temp_.path() / "client"; }

  // `moves` are told of the moves into the target.
  std::expected<void, platform::IoError> unpack(const std::vector<std::uint8_t>& bytes,
                                                const MoveObservers& moves = {}) {
    if (GetParam() == Arrival::Streamed) return unpack_streamed(bytes, {}, moves);
    const fs::path file = archives_.path() / "archive.zip";
    test_support::write_bytes(file, bytes);
    auto opened = platform::File::open_read(file);
    EXPECT_TRUE(opened.has_value());
    if (!opened) return std::unexpected(opened.error());
    return unzip(
        std::move(*opened), target(),
        {.held = {}, .flush_later = nullptr, .ahead = nullptr, .moves = moves, .with = {}});
  }

  // Writes `bytes` to the archive file in pieces, telling an `UnpackAhead` after each as a
  // download does, then unpacks the archive with what it unpacked; `before_finish` runs with the
  // watch once everything is written.
  std::expected<void, platform::IoError> unpack_streamed(
      const std::vector<std::uint8_t>& bytes,
      const std::function<void(const PartListener&)>& before_finish = {},
      const MoveObservers& moves = {}) {
    const fs::path file =
        (archive_folder_.empty() ? archives_.path() : archive_folder_) / "archive.zip";
    auto streamed = test_support::unpack_streamed(bytes, file, target(), before_finish, moves);
    taken_ = streamed.taken;
    ahead_ = streamed.ahead;
    return std::move(streamed.result);
  }
  // A streamed unpack used what was unpacked ahead; always true for a whole one.
  bool took_ahead() const { return GetParam() == Arrival::Whole || taken_; }

  // Unpacks with `held` as what was found in the target shortly before.
  std::expected<void, platform::IoError> unpack_held(const std::vector<std::uint8_t>& bytes,
                                                     const std::vector<HeldFile>& held) {
    const fs::path file = archives_.path() / "archive.zip";
    test_support::write_bytes(file, bytes);
    auto opened = platform::File::open_read(file);
    EXPECT_TRUE(opened.has_value());
    if (!opened) return std::unexpected(opened.error());
    return unzip(std::move(*opened), target(),
                 {.held = held, .flush_later = nullptr, .ahead = nullptr, .moves = {}, .with = {}});
  }
  // Unpacks with `unchanged` as the entries that an update left unchanged, as an update does:
  // what the target holds of them is found first.
  std::expected<void, platform::IoError> unpack_keeping(const std::vector<std::uint8_t>& bytes,
                                                        const std::vector<HeldFile>& unchanged) {
    return unpack_held(bytes, find_held_files(target(), unchanged));
  }

  // Every path below the temporary folder, relative to it.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      out.push_back(fs::relative(e.path(), root()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The names in the temporary folder, beside the target.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  TempDir temp_;
  TempDir archives_;

 protected:
  bool taken_ = false;
  std::size_t ahead_ = 0;  // entries the last streamed unpack unpacked ahead
  // Where a streamed archive is written when not in a folder of its own.
  fs::path archive_folder_;
};

INSTANTIATE_TEST_SUITE_P(, UnzipTest, ::testing::Values(Arrival::Whole, Arrival::Streamed),
                         arrival_name);

TEST_P(UnzipTest, WritesEveryMethodFoldersAndModes) {
  const std::string big(300000, 'x');
  const auto bytes = make_zip({
      {"stored.txt", "stored content", ZIP_CM_STORE, std::nullopt},
      {"deflated.txt", big, ZIP_CM_DEFLATE, std::nullopt},
      {"bin/", "", ZIP_CM_STORE, 040755},
      {"bin/run.sh", "#!/bin/sh\n", ZIP_CM_BZIP2, 0100755},
      {"data\\pack\\level.dat", "level", ZIP_CM_BZIP2, 0104750},
      {"empty/", "", ZIP_CM_STORE, std::nullopt},
      {"link", "bin/run.sh", ZIP_CM_STORE, 0120777},
  });
  auto result = unpack(bytes);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(took_ahead());

  EXPECT_EQ(tree(), (std::vector<std::string>{"client", "client/bin", "client/bin/run.sh",
                                              "client/data", "client/data/pack",
                                              "client/data/pack/level.dat", "client/deflated.txt",
                                              "client/empty", "client/link", "client/stored.txt"}));
  EXPECT_EQ(read_bytes(target() / "stored.txt"), "stored content");
  EXPECT_EQ(read_bytes(target() / "deflated.txt"), big);
  EXPECT_EQ(read_bytes(target() / "bin/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(read_bytes(target() / "data/pack/level.dat"), "level");
  EXPECT_TRUE(fs::is_directory(target() / "empty"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target() / "link")));
  EXPECT_EQ(read_bytes(target() / "link"), "bin/run.sh");

  EXPECT_EQ(permissions(target() / "bin/run.sh"), 0755u);
  EXPECT_EQ(permissions(target() / "data/pack/level.dat"), 0750u);
  EXPECT_EQ(permissions(target() / "link"), 0644u);
  EXPECT_EQ(permissions(target() / "stored.txt") & 0111u, 0u);
}

TEST_P(UnzipTest, ReplacesExistingFilesAndKeepsOthers) {
  fs::create_directories(target() / "old");
  test_support::write_bytes(target() / "old/keep.txt", {'k'});
  const std::string long_old(1000, 'o');
  test_support::write_bytes(target() / "game.bin",
                            std::vector<std::uint8_t>(long_old.begin(), long_old.end()));
  ::chmod((target() / "game.bin").c_str(), 0644);

  auto result = unpack(make_zip({{"game.bin", "new", ZIP_CM_DEFLATE, 0100755}}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(took_ahead());
  EXPECT_EQ(read_bytes(target() / "game.bin"), "new");
  EXPECT_EQ(permissions(target() / "game.bin"), 0755u);
  EXPECT_EQ(read_bytes(target() / "old/keep.txt"), "k");
}

TEST_P(UnzipTest, RefusesNamesThatLeaveTheFolderBeforeWritingThem) {
  // "/abs" would land at the file system's root: give it a name no one else uses.
  const std::string absolute = "/velmora-unzip-test-" + std::to_string(::getpid());
  for (const std::string& hostile :
       std::vector<std::string>{"../x", "..\\x", absolute, "C:x", "a/../../x", "sub/../../x",
                                "./E:evil.dll", "sub/E:evil.dll"}) {
    SCOPED_TRACE(hostile);
    auto result = unpack(make_zip({{"first.txt", "1", ZIP_CM_STORE, std::nullopt},
                                   {hostile, "evil", ZIP_CM_STORE, std::nullopt},
                                   {"after.txt", "2", ZIP_CM_STORE, std::nullopt}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find("`" + hostile + "`"), std::string::npos)
        << result.error().message();
    // Nothing is written, inside or outside, not even the entries before it.
    EXPECT_EQ(tree(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(absolute));
  }
}

// Bytes that two readers of an archive may read as two archives are damaged, whether or not the
// archive was unpacked while it downloaded: the same bytes always install the same files.
TEST_P(UnzipTest, AnArchiveWithTwoReadableEndRecordsIsRefused) {
  const auto plain = make_zip(
      {{"f", "one", ZIP_CM_STORE, std::nullopt}, {"g", "two", ZIP_CM_DEFLATE, std::nullopt}});
  ASSERT_TRUE(unpack(plain).has_value());
  fs::remove_all(target());
  auto result = unpack(test_support::with_second_end_record(plain));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Zip archive inconsistent");
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

// Archives that real archivers write to a pipe (entries behind data descriptors; bsdtar pads its
// output to a whole block, so bytes follow the end record) unpack as they would from a file;
// bytes after the end record that hold a second readable directory are still refused.
TEST_P(UnzipTest, ArchivesStreamedByRealArchiversAreUnpacked) {
  const fs::path source = root() / "source";
  fs::create_directories(source / "sub");
  test_support::write_bytes(source / "a.txt", "hello\n");
  test_support::write_bytes(source / "sub" / "b.bin", std::string(5000, 'b') + "end");
  const auto piped = [&](const std::string& command) {
    const fs::path made = root() / "made.zip";
    auto r = test_support::run({"/bin/sh", "-c", command + " > " + made.string()}, {}, source);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_bytes(made);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  const auto plain =
      make_zip({{"a.txt", "hello\n", ZIP_CM_DEFLATE, std::nullopt},
                {"sub/b.bin", std::string(5000, 'b') + "end", ZIP_CM_STORE, std::nullopt}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> archive;
    bool taken;
  };
  std::vector<std::uint8_t> padded = plain;
  padded.resize(plain.size() + 4000, 0);
  std::vector<std::uint8_t> junk = plain;
  for (int i = 0; i < 300; ++i) junk.push_back(static_cast<std::uint8_t>('P' + i % 7));
  // The end record again after its own copy of the directory: a second archive after the first.
  std::vector<std::uint8_t> twice = plain;
  {
    const std::size_t end = plain.size() - 22;
    const std::size_t directory = plain[end + 16] | (plain[end + 17] << 8);
    std::vector<std::uint8_t> again(plain.begin() + static_cast<std::ptrdiff_t>(directory),
                                    plain.end());
    const std::size_t at = plain.size();
    for (int i = 0; i < 4; ++i) {
      again[again.size() - 22 + 16 + i] = static_cast<std::uint8_t>(at >> (8 * i));
    }
    twice.insert(twice.end(), again.begin(), again.end());
  }
  const Case cases[] = {
      {"bsdtar", piped("bsdtar --format zip -cf - ."), true},
      {"Info-ZIP", piped("zip -q -r - . | cat"), true},
      {"zeros after the end record", padded, true},
      {"other bytes after the end record", junk, true},
      {"a second readable directory after the end record", twice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    auto result = unpack(c.archive);
    if (!c.taken) {
      EXPECT_EQ(result.has_value() ? "" : result.error().message(), "Zip archive inconsistent");
      EXPECT_FALSE(fs::exists(target()));
      continue;
    }
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(read_bytes(target() / "a.txt"), "hello\n");
    EXPECT_TRUE(read_bytes(target() / "sub" / "b.bin") == std::string(5000, 'b') + "end");
    EXPECT_TRUE(took_ahead());
  }
}

TEST_P(UnzipTest, NeverWritesThroughASymbolicLink) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  test_support::write_bytes(outside / "victim", {'v'});
  fs::create_directories(target());
  fs::create_symlink(outside / "victim", target() / "file_link");
  fs::create_directory_symlink(outside, target() / "dir_link");

  // A link in place of a file is replaced by the file; its target stays as it was.
  auto replaced = unpack(make_zip({{"file_link", "new", ZIP_CM_STORE, std::nullopt}}));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target() / "file_link")));
  EXPECT_EQ(read_bytes(target() / "file_link"), "new");
  EXPECT_EQ(read_bytes(outside / "victim"), "v");

  // A link in place of a folder is not followed.
  auto refused = unpack(make_zip({{"dir_link/victim", "evil", ZIP_CM_STORE, std::nullopt},
                                  {"dir_link/new", "evil", ZIP_CM_STORE, std::nullopt}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("(os error"), std::string::npos);
  EXPECT_EQ(read_bytes(outside / "victim"), "v");
  EXPECT_FALSE(fs::exists(outside / "new"));
}

TEST_P(UnzipTest, AFileWhereAFolderMustBeFailsWithTheSystemError) {
  fs::create_directories(target());
  test_support::write_bytes(target() / "data", {'f'});
  auto result = unpack(make_zip({{"data/level.dat", "x", ZIP_CM_STORE, std::nullopt}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), os_text(ENOTDIR));
  EXPECT_EQ(read_bytes(target() / "data"), "f");
}

TEST_P(UnzipTest, ATargetThatIsAFileFailsWithTheSystemError) {
  test_support::write_bytes(target(), {'f'});
  auto result = unpack(make_zip({{"a.txt", "x", ZIP_CM_STORE, std::nullopt}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), os_text(ENOTDIR));
}

TEST_P(UnzipTest, DamagedArchivesFailWithoutWritingAnything) {
  const auto valid = make_zip({{"first.txt", "1", ZIP_CM_STORE, std::nullopt},
                               {"payload.txt", "payload data here", ZIP_CM_STORE, std::nullopt}});

  auto crc = valid;
  crc[find_bytes(crc, "payload data")] ^= 0x20;
  auto crc_result = unpack(crc);
  ASSERT_FALSE(crc_result.has_value());
  EXPECT_EQ(crc_result.error().message(), "CRC error");
  EXPECT_EQ(tree(), std::vector<std::string>{});

  // An unknown compression method in the local and the central header.
  auto method = make_zip({{"a.txt", "abc", ZIP_CM_STORE, std::nullopt}});
  method[find_bytes(method, "PK\x03\x04") + 8] = 97;
  method[find_bytes(method, "PK\x01\x02") + 10] = 97;
  auto method_result = unpack(method);
  ASSERT_FALSE(method_result.has_value());
  EXPECT_EQ(method_result.error().message(), "Compression method not supported");
  EXPECT_EQ(tree(), std::vector<std::string>{});

  const std::string text(5000, 'z');
  auto deflated = make_zip({{"z.txt", text, ZIP_CM_DEFLATE, std::nullopt}});
  const std::size_t data = find_bytes(deflated, "z.txt") + 5;  // local header name, then data
  for (std::size_t i = data; i < data + 8; ++i) deflated[i] ^= 0xff;
  auto deflate_result = unpack(deflated);
  ASSERT_FALSE(deflate_result.has_value());
  EXPECT_FALSE(deflate_result.error().message().empty());
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

TEST_P(UnzipTest, SourcesThatAreNoArchiveFailBeforeWritingAnything) {
  const auto valid = make_zip({{"a.txt", "abc", ZIP_CM_STORE, std::nullopt}});
  const std::string text = "this is not a zip archive, just some text\n";
  const std::vector<std::vector<std::uint8_t>> sources = {
      std::vector<std::uint8_t>(text.begin(), text.end()),
      {},
      std::vector<std::uint8_t>(valid.begin(), valid.begin() + valid.size() / 2),  // truncated
  };
  for (const auto& source : sources) {
    auto result = unpack(source);
    ASSERT_FALSE(result.has_value()) << source.size();
    EXPECT_EQ(result.error().message(), "Not a zip archive") << source.size();
    EXPECT_EQ(tree(), std::vector<std::string>{});
  }
}

// The process's umask, as the unpack applies it.
std::uint32_t process_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

TEST_P(UnzipTest, ModesAreTheStoredBitsLessTheUmaskWithTheOwnersReadAndWrite) {
  const std::uint32_t mask = process_umask();
  for (std::uint32_t stored : {0444u, 0555u, 0000u, 0777u, 0640u, 04755u, 02775u, 01777u}) {
    SCOPED_TRACE(std::to_string(stored));
    // Twice: a read-only file left by the first unpack is replaced by the second.
    for (const char* data : {"first", "second"}) {
      auto result = unpack(make_zip({{"file.bin", data, ZIP_CM_STORE, 0100000 | stored}}));
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_TRUE(took_ahead());
      EXPECT_EQ(read_bytes(target() / "file.bin"), data);
      EXPECT_EQ(permissions(target() / "file.bin"), ((stored & 0777) & ~mask) | 0600);
    }
    fs::remove_all(target());
  }
}

// Old files that cannot be written in place, even by root, are replaced whole.
struct OldFileCase {
  const char* name;
  // Prepares the old file `path`; returns what must be undone afterwards.
  std::function<std::function<void()>(const fs::path& path, const fs::path& outside)> prepare;
  // What the file's other name outside the target holds afterwards ("" = no other name).
  std::string outside_after;
};

TEST_P(UnzipTest, OldFilesAreReplacedNotWrittenInto) {
  const std::vector<OldFileCase> cases = {
      {"a read-only file",
       [](const fs::path& path, const fs::path&) {
         test_support::write_bytes(path, {'o', 'l', 'd'});
         ::chmod(path.c_str(), 0444);
         return std::function<void()>([] {});
       },
       ""},
      {"a program that is running",
       [](const fs::path& path, const fs::path&) {
         fs::copy_file("/bin/sleep", path);
         const pid_t pid = ::fork();
         if (pid == 0) {
           ::execl(path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
           ::_exit(127);
         }
         // Wait until the program runs from the file (writing to it fails with ETXTBSY).
         for (int i = 0; i < 500; ++i) {
           const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
           if (fd < 0 && errno == ETXTBSY) break;
           if (fd >= 0) ::close(fd);
           ::usleep(10000);
         }
         return std::function<void()>([pid] {
           ::kill(pid, SIGKILL);
           ::waitpid(pid, nullptr, 0);
         });
       },
       ""},
      {"a hard link shared with another folder",
       [](const fs::path& path, const fs::path& outside) {
         test_support::write_bytes(outside, {'o', 'l', 'd'});
         fs::create_hard_link(outside, path);
         return std::function<void()>([] {});
       },
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(target());
    const fs::path outside = root() / "outside";
    const auto undo = c.prepare(target() / "game.bin", outside);
    auto result = unpack(make_zip({{"game.bin", "new", ZIP_CM_DEFLATE, 0100755}}));
    undo();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(read_bytes(target() / "game.bin"), "new");
    // The old file went to the staging folder on its way out, and went with it.
    for (const auto& name : beside()) EXPECT_FALSE(name.starts_with(".unpack")) << name;
    if (!c.outside_after.empty()) {
      EXPECT_EQ(read_bytes(outside), c.outside_after);
    }
    fs::remove_all(target());
    fs::remove(outside);
  }
}

// ---- files an update left unchanged --------------------------------------------------------

ino_t inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

struct UnchangedCase {
  const char* name;
  // Changes the installed "data/level.dat" (made by unpacking "level 1", mode 0644) before the
  // update; `outside` is a path beside the target.
  std::function<void(const fs::path& file, const fs::path& outside)> change;
  bool named = true;  // "data/level.dat" is among the unchanged entries
  bool kept = false;  // the installed file itself stays (same inode)
};

TEST_P(UnzipTest, AnUnchangedFileIsLeftInPlaceOnlyWhenItHoldsTheEntry) {
  const std::string level = "level 1 " + std::string(5000, 'l');
  const std::vector<UnchangedCase> cases = {
      {"as installed", [](const fs::path&, const fs::path&) {}, true, true},
      {"not named unchanged", [](const fs::path&, const fs::path&) {}, false, false},
      {"changed, same size",
       [&level](const fs::path& file, const fs::path&) {
         std::string other = level;
         other[3] = 'X';
         test_support::write_bytes(file, other);
       }},
      {"cut short",
       [&level](const fs::path& file, const fs::path&) {
         test_support::write_bytes(file, level.substr(1));
       }},
      {"another mode", [](const fs::path& file, const fs::path&) { ::chmod(file.c_str(), 0700); }},
      {"a hard link shared with another folder",
       [](const fs::path& file, const fs::path& outside) { fs::create_hard_link(file, outside); }},
      {"a symbolic link to a copy outside",
       [](const fs::path& file, const fs::path& outside) {
         fs::copy_file(file, outside);
         fs::remove(file);
         fs::create_symlink(outside, file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = root() / "outside";
    ASSERT_TRUE(unpack(make_zip({{"data/level.dat", level, ZIP_CM_DEFLATE, 0100644},
                                 {"game.bin", "game 1", ZIP_CM_STORE, 0100755}}))
                    .has_value());
    const fs::path file = target() / "data/level.dat";
    c.change(file, outside);
    const ino_t before = inode(file);
    const ino_t game_before = inode(target() / "game.bin");

    std::vector<HeldFile> unchanged;
    if (c.named) unchanged.push_back({"data/level.dat", 0644, level.size(), crc_of(level)});
    auto result = unpack_keeping(make_zip({{"data/level.dat", level, ZIP_CM_DEFLATE, 0100644},
                                           {"game.bin", "game 2", ZIP_CM_STORE, 0100755}}),
                                 unchanged);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(read_bytes(file), level);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(permissions(file), (0644u & ~process_umask()) | 0600u);
    EXPECT_EQ(inode(file) == before, c.kept);
    EXPECT_EQ(read_bytes(target() / "game.bin"), "game 2");
    EXPECT_NE(inode(target() / "game.bin"), game_before);
    if (fs::exists(fs::symlink_status(outside))) {
      EXPECT_EQ(read_bytes(outside), level);
    }
    for (const auto& name : beside()) EXPECT_FALSE(name.starts_with(".unpack")) << name;
    fs::remove_all(target());
    fs::remove(outside);
  }
}

struct LandingCase {
  const char* name;
  std::string held;     // the unchanged entry, last in the package
  std::string earlier;  // the name of an earlier entry
  bool kept;            // the unchanged file stays in place (same inode)
};

TEST_P(UnzipTest, AnUnchangedFileThatAnEarlierEntryAlsoWritesIsPutInPlaceAgain) {
  // The target holds what the last entry says, but an earlier entry lands on the same path (on
  // Windows, where names compare without regard to case): the unpack must end with the last
  // entry's data put there after the earlier one's, so the file cannot stay as it is.
  const std::vector<LandingCase> cases = {
      {"the same path", "game.bin", "./game.bin", false},
      {"ASCII letters in another case", "game.bin", "GAME.bin", false},
      {"Latin-1 and Greek letters in another case", "spiel-\xC3\xA4\xCE\xAD.bin",
       "SPIEL-\xC3\x84\xCE\x88.bin", false},
      {"a letter beyond the Basic Multilingual Plane in another case", "spiel-\xF0\x90\x90\xA8.bin",
       "spiel-\xF0\x90\x90\x80.bin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(unpack(make_zip({{c.held, "game 1", ZIP_CM_STORE, 0100644}})).has_value());
    const ino_t before = inode(target() / c.held);
    auto result = unpack_keeping(make_zip({{c.earlier, "game 2", ZIP_CM_STORE, 0100644},
                                           {c.held, "game 1", ZIP_CM_STORE, 0100644}}),
                                 {{c.held, 0644, 6, crc_of("game 1")}});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(read_bytes(target() / c.held), "game 1");
    EXPECT_EQ(inode(target() / c.held) == before, c.kept);
    fs::remove_all(target());
  }
}

struct HeldCase {
  const char* name;
  std::function<void(HeldFile&)> change;  // of the record of "data/level.dat" as it was found
  bool kept;                              // the record is taken: the file is not read again
};

TEST_P(UnzipTest, AFileFoundHoldingItsEntryIsLeftInPlaceOnlyWhenTheRecordMatchesTheEntry) {
  const std::string level = "level 1 " + std::string(5000, 'l');
  const std::vector<HeldCase> cases = {
      {"as found", [](HeldFile&) {}, true},
      {"another CRC-32", [](HeldFile& f) { f.crc ^= 1; }, false},
      {"another size", [](HeldFile& f) { ++f.size; }, false},
      {"another mode", [](HeldFile& f) { f.mode = 0755; }, false},
      {"another name", [](HeldFile& f) { f.name = "data/other.dat"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(unpack(make_zip({{"data/level.dat", level, ZIP_CM_DEFLATE, 0100644}})).has_value());
    // Changed after it was found holding the entry: the unpack goes by the record, so the change
    // stays exactly when the record is taken.
    const fs::path file = target() / "data/level.dat";
    std::string changed = level;
    changed[3] = 'X';
    test_support::write_bytes(file, changed);
    HeldFile found{"data/level.dat", 0644, level.size(), crc_of(level)};
    c.change(found);

    auto result = unpack_held(make_zip({{"data/level.dat", level, ZIP_CM_DEFLATE, 0100644},
                                        {"game.bin", "game 2", ZIP_CM_STORE, 0100755}}),
                              {found});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(read_bytes(file), c.kept ? changed : level);
    EXPECT_EQ(read_bytes(target() / "game.bin"), "game 2");
    fs::remove_all(target());
  }
}

TEST_P(UnzipTest, FindsTheFilesThatHoldTheirEntries) {
  const std::string level = "level 1 " + std::string(5000, 'l');
  ASSERT_TRUE(unpack(make_zip({{"data/level.dat", level, ZIP_CM_DEFLATE, 0100644},
                               {"game.bin", "game 1", ZIP_CM_STORE, 0100755}}))
                  .has_value());
  const HeldFile held{"data/level.dat", 0644, level.size(), crc_of(level)};
  const std::vector<HeldFile> files = {
      held,
      {"game.bin", 0755, 6, crc_of("game 2")},            // another content
      {"game.bin", 0644, 6, crc_of("game 1")},            // another mode
      {"data/none.dat", 0644, 0, crc_of("")},             // no such file
      {"data/", 0644, 0, crc_of("")},                     // a folder
      {"../client/game.bin", 0755, 6, crc_of("game 1")},  // a name that leaves the target
  };
  EXPECT_EQ(find_held_files(target(), files), std::vector<HeldFile>{held});
}

// Archives with at least 16 MiB of content are unpacked by two workers.
class UnzipLargeTest : public UnzipTest {
 protected:
  static std::string block(char seed, std::size_t size) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
  }
  static std::vector<ZipItem> items() {
    std::vector<ZipItem> out;
    for (int i = 0; i < 3; ++i) {
      out.push_back({"big" + std::to_string(i) + ".bin", block(static_cast<char>(i), 7 << 20),
                     i == 1 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, std::nullopt});
    }
    for (int i = 0; i < 40; ++i) {
      out.push_back({"small/" + std::to_string(i) + ".txt", block(static_cast<char>(i), 1000 + i),
                     ZIP_CM_DEFLATE, std::nullopt});
    }
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(, UnzipLargeTest, ::testing::Values(Arrival::Whole, Arrival::Streamed),
                         arrival_name);

TEST_P(UnzipLargeTest, EveryEntryLandsWithItsOwnContent) {
  const auto all = items();
  auto result = unpack(make_zip(all));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(took_ahead());
  for (const auto& item : all) EXPECT_EQ(read_bytes(target() / item.name), item.data) << item.name;
  EXPECT_EQ(tree().size(), 1 + 3 + 1 + 40u) << "the target and its entries, nothing else";
}

TEST_P(UnzipLargeTest, TheEarliestFailingEntryIsReported) {
  auto all = items();
  all.push_back({"../late-escape", "x", ZIP_CM_STORE, std::nullopt});
  auto bytes = make_zip(all);
  // Damage the stored entry's data: its CRC check fails.
  bytes[find_bytes(bytes, "big1.bin") + 8 + 1000] ^= 0x01;
  auto result = unpack(bytes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "CRC error");
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

// Entries that reach one path give what unpacking them one by one in order gives, however the
// two workers share them; a file and a folder of one path fail with the error that doing so meets
// and leave nothing. The first entry is large, so the second worker finishes the later ones before
// it.
struct SamePathCase {
  const char* name;
  std::vector<ZipItem> entries;  // after a 20 MiB first entry for `first_name`; "dup.biN"
                                 // stands for "dup.bin"
  std::string first_name;
  std::vector<std::pair<std::string, std::string>> files;  // path, content ("" = the first entry)
  std::string error;                                       // "" = success
};

TEST_P(UnzipLargeTest, EntriesForOnePathEndAsIfUnpackedOneByOne) {
  const std::string big = block('z', 20 << 20);
  const std::vector<SamePathCase> cases = {
      {"the same name",
       {{"dup.biN", "small", ZIP_CM_STORE, std::nullopt}},
       "dup.bin",
       {{"dup.bin", "small"}},
       ""},
      {"a backslash and a slash",
       {{"a/b", "small", ZIP_CM_DEFLATE, std::nullopt}},
       "a\\b",
       {{"a/b", "small"}},
       ""},
      {"a dot component",
       {{"a", "small", ZIP_CM_STORE, std::nullopt}},
       "./a",
       {{"a", "small"}},
       ""},
      {"a small entry first",
       {{"dup.biN", "small", ZIP_CM_STORE, std::nullopt}},
       "",
       {{"dup.bin", ""}},
       ""},
      {"a file then a folder below it",
       {{"a/b", "small", ZIP_CM_STORE, std::nullopt},
        {"later.txt", "later", ZIP_CM_STORE, std::nullopt}},
       "a",
       {{"a", ""}},
       os_text(ENOTDIR)},
      {"a folder then a file of its name",
       {{"a", "small", ZIP_CM_STORE, std::nullopt},
        {"later.txt", "later", ZIP_CM_STORE, std::nullopt}},
       "a/b",
       {{"a/b", ""}},
       os_text(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipItem> all;
    if (c.first_name.empty()) {
      // The large entry comes last and replaces the small one.
      all = c.entries;
      all.push_back({"dup.bin", big, ZIP_CM_DEFLATE, std::nullopt});
    } else {
      all.push_back({c.first_name, big, ZIP_CM_DEFLATE, std::nullopt});
      all.insert(all.end(), c.entries.begin(), c.entries.end());
    }
    // The archive writer refuses a name twice: "dup.biN" is renamed in the written archive.
    auto bytes = make_zip(all);
    for (std::size_t at = 0; at + 7 <= bytes.size(); ++at) {
      if (std::memcmp(&bytes[at], "dup.biN", 7) == 0) bytes[at + 6] = 'n';
    }
    auto result = unpack(bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(tree(), std::vector<std::string>{});
      continue;
    }
    EXPECT_TRUE(result.has_value()) << result.error().message();
    std::vector<std::string> expected_tree{"client"};
    for (const auto& [path, content] : c.files) {
      EXPECT_EQ(read_bytes(target() / path), content.empty() ? big : content) << path;
      for (fs::path part = path; !part.empty(); part = part.parent_path()) {
        expected_tree.push_back("client/" + part.string());
      }
    }
    std::sort(expected_tree.begin(), expected_tree.end());
    EXPECT_EQ(tree(), expected_tree);
    fs::remove_all(target());
  }
}

TEST_P(UnzipLargeTest, AFailingEntryLeavesTheTargetAsItWas) {
  fs::create_directories(target() / "old");
  test_support::write_bytes(target() / "old/keep.txt", "k");
  test_support::write_bytes(target() / "big0.bin", "old big0");
  auto bytes = make_zip(items());
  // Damage the stored entry's data: its CRC check fails while the other worker goes on.
  bytes[find_bytes(bytes, "big1.bin") + 8 + 1000] ^= 0x01;
  auto result = unpack(bytes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "CRC error");
  EXPECT_EQ(tree(), (std::vector<std::string>{"client", "client/big0.bin", "client/old",
                                              "client/old/keep.txt"}));
  EXPECT_EQ(read_bytes(target() / "big0.bin"), "old big0");
}

// ---- many files for a new target ------------------------------------------------------------

// A package of many small files in nested folders, with modes and an empty folder: for a target
// that does not exist it is unpacked as a tree and renamed into place.
std::vector<ZipItem> many_files() {
  std::vector<ZipItem> out{{"empty/", "", ZIP_CM_STORE, std::nullopt}};
  for (int i = 0; i < 150; ++i) {
    out.push_back({"data/" + std::to_string(i % 7) + "/file-" + std::to_string(i) + ".txt",
                   "content of file " + std::to_string(i),
                   i % 3 == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                   i == 5 ? std::optional<std::uint32_t>(0100755) : std::nullopt});
  }
  return out;
}

struct ManyFilesCase {
  const char* name;
  bool existing_target;        // the target holds "keep.txt" before
  std::vector<ZipItem> extra;  // entries after the many files
  std::string dup_content;     // what "data/dup.txt" holds afterwards ("" = no such file)
};

TEST_P(UnzipTest, ManyFilesLandWhetherTheTargetIsNewOrNot) {
  const std::vector<ManyFilesCase> cases = {
      {"a new target", false, {}, ""},
      {"an existing target", true, {}, ""},
      {"a new target, one path twice",
       false,
       {{"data/dup.txt", "first", ZIP_CM_STORE, std::nullopt},
        {"data/./dup.txt", "second", ZIP_CM_STORE, std::nullopt}},
       "second"},
      {"a new target, names that differ in case",
       false,
       {{"data/Dup.txt", "upper", ZIP_CM_STORE, std::nullopt},
        {"data/dup.txt", "lower", ZIP_CM_STORE, std::nullopt}},
       "lower"},
  };
  const auto all = many_files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existing_target) {
      fs::create_directories(target());
      test_support::write_bytes(target() / "keep.txt", "kept");
    }
    auto items = all;
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    auto result = unpack(make_zip(items));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(took_ahead());
    for (const auto& item : all) {
      if (item.name.back() != '/') {
        EXPECT_EQ(read_bytes(target() / item.name), item.data) << item.name;
      }
    }
    EXPECT_TRUE(fs::is_directory(target() / "empty"));
    EXPECT_EQ(permissions(target() / "data/5/file-5.txt"), (0755u & ~process_umask()) | 0600u);
    EXPECT_EQ(permissions(target() / "data/0/file-0.txt"), (0644u & ~process_umask()) | 0600u);
    EXPECT_EQ(fs::exists(target() / "keep.txt"), c.existing_target);
    if (!c.dup_content.empty()) {
      EXPECT_EQ(read_bytes(target() / "data/dup.txt"), c.dup_content);
    }
    for (const auto& item : c.extra) {
      if (item.name == "data/Dup.txt") {
        EXPECT_EQ(read_bytes(target() / item.name), item.data);
      }
    }
    EXPECT_EQ(beside(), std::vector<std::string>{"client"}) << "no staging folder or journal left";
    fs::remove_all(target());
  }
}

// The moves into the target that an unpack reported: none when the tree went in by one rename.
std::atomic<std::size_t> moves_told{0};
void count_moves(std::size_t) {
  ++moves_told;
}

struct TreeCase {
  const char* name;
  std::vector<std::string> extra;  // names of entries after the many files
  bool as_tree;                    // put in place as one tree, not moved entry by entry
};

// Paths that Windows takes for one file (names that differ only in the case of their letters, of
// any script) are never put in place as one tree, whose files would then meet in one place in
// another order than the package's; here they are files of their own, each with its entry's data.
TEST_P(UnzipTest, ManyFilesTakeTheMovesWhenWindowsSeesTwoPathsAsOne) {
  const std::vector<TreeCase> cases = {
      {"one path twice", {"data/dup.txt", "data/./dup.txt"}, true},
      {"ASCII letters in another case", {"data/Dup.txt", "data/dup.txt"}, false},
      {"Latin-1 letters in another case", {"data/\xC3\x84.txt", "data/\xC3\xA4.txt"}, false},
      {"a Cyrillic folder name in another case",
       {"\xD0\x96\xD1\x83\xD0\xBA/a.txt", "\xD0\xB6\xD0\xA3\xD0\x9A/b.txt"},
       false},
      {"an ASCII folder name in another case", {"Maps/a.txt", "maps/b.txt"}, false},
      {"a file where its name in another case needs a folder",
       {"data/\xC3\x84", "data/\xC3\xA4/x.txt"},
       false},
      {"a letter beyond the Basic Multilingual Plane in another case",
       {"data/\xF0\x90\x90\xA8.txt", "data/\xF0\x90\x90\x80.txt"},
       true},
      {"a sharp s and SS", {"data/gro\xC3\x9F.txt", "data/GROSS.txt"}, true},
  };
  const auto all = many_files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = all;
    std::map<fs::path, std::string> expected;  // the last entry's data for each path
    for (const std::string& name : c.extra) {
      items.push_back({name, "entry " + std::to_string(items.size()), ZIP_CM_STORE, std::nullopt});
      expected[(target() / name).lexically_normal()] = items.back().data;
    }
    moves_told = 0;
    auto result = unpack(make_zip(items), {.moved = count_moves, .undone = nullptr});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(took_ahead());
    EXPECT_EQ(moves_told == 0, c.as_tree);
    for (const auto& [path, data] : expected) EXPECT_EQ(read_bytes(path), data) << path;
    EXPECT_EQ(read_bytes(target() / "data/0/file-0.txt"), "content of file 0");
    EXPECT_EQ(beside(), std::vector<std::string>{"client"}) << "no staging folder or journal left";
    fs::remove_all(target());
  }
}

TEST_P(UnzipTest, ManyFilesWithADamagedOneLeaveNoTarget) {
  auto items = many_files();
  items.push_back({"data/last.txt", "the damaged payload", ZIP_CM_STORE, std::nullopt});
  auto bytes = make_zip(items);
  bytes[find_bytes(bytes, "damaged payload")] ^= 0x20;
  auto result = unpack(bytes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "CRC error");
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

// ---- failures part-way: the target stays as it was -------------------------------------------

// A target with an old version in it: files at the top and in a folder, one of them read-only.
void make_old_version(const fs::path& target) {
  fs::create_directories(target / "data");
  test_support::write_bytes(target / "game.bin", "old game");
  test_support::write_bytes(target / "data/level.dat", "old level");
  test_support::write_bytes(target / "data/read-only.dat", "old read-only");
  ::chmod((target / "data/read-only.dat").c_str(), 0444);
  test_support::write_bytes(target / "keep.txt", "not in the package");
}

// A new version that replaces every old file, adds new ones in new folders, and then meets
// `last` (a file entry whose move fails).
std::vector<ZipItem> new_version(const std::string& last) {
  return {{"game.bin", "new game", ZIP_CM_DEFLATE, 0100755},
          {"new/deep/", "", ZIP_CM_STORE, std::nullopt},
          {"new/deep/file.txt", "new file", ZIP_CM_STORE, std::nullopt},
          {"data/level.dat", "new level", ZIP_CM_BZIP2, std::nullopt},
          {"data/read-only.dat", "new read-only", ZIP_CM_STORE, std::nullopt},
          {"./game.bin", "newer game", ZIP_CM_STORE, std::nullopt},
          {last, "the last entry", ZIP_CM_STORE, std::nullopt}};
}

TEST_P(UnzipTest, AMoveThatFailsUndoesTheMovesBeforeIt) {
  struct Case {
    const char* name;
    std::string last;                              // the entry that cannot be moved
    std::function<void(const fs::path&)> prepare;  // makes its move fail
    int error;
    bool as_root = true;  // root writes where permissions forbid it
  };
  const std::vector<Case> cases = {
      {"a file where a folder must be", "keep.txt/inside.txt", [](const fs::path&) {}, ENOTDIR},
      {"a folder where a file must be", "data", [](const fs::path&) {}, EISDIR},
      {"a link where a folder must be", "linked/file.txt",
       [](const fs::path& target) {
         fs::create_directory_symlink(target / "data", target / "linked");
       },
       ENOTDIR},
      {"a folder that cannot be written", "locked/file.txt",
       [](const fs::path& target) {
         fs::create_directory(target / "locked");
         ::chmod((target / "locked").c_str(), 0555);
       },
       EACCES, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.as_root && ::geteuid() == 0) continue;
    make_old_version(target());
    c.prepare(target());
    const auto before = test_support::snapshot(target());

    auto result = unpack(make_zip(new_version(c.last)));
    ASSERT_FALSE(result.has_value());
    test_support::expect_os_error(result.error(), c.error);
    EXPECT_EQ(test_support::snapshot(target()), before);
    EXPECT_EQ(beside(), std::vector<std::string>{"client"}) << "no staging folder, no journal";
    ::chmod((target() / "locked").c_str(), 0755);
    fs::remove_all(target());
  }
}

// A small tmpfs of its own as the folder that holds the target, in a private mount namespace.
class UnzipMountTest : public UnzipTest {
 protected:
  void SetUp() override {
    VELMORA_IN_PRIVATE_MOUNTS();
    ASSERT_EQ(::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    make_old_version(target());
    before_ = test_support::snapshot(target());
  }
  // The folder can go once nothing is mounted on it.
  void TearDown() override {
    if (here()) ::umount2(root().c_str(), MNT_DETACH);
  }
  // Whether the test body runs here (in the private mount namespace).
  bool here() const { return test_support::in_private_mounts(); }
  std::map<std::string, std::string> before_;
};

INSTANTIATE_TEST_SUITE_P(, UnzipMountTest, ::testing::Values(Arrival::Whole, Arrival::Streamed),
                         arrival_name);

TEST_P(UnzipMountTest, AFullDiskPartWayLeavesTheTargetAsItWas) {
  if (!here()) return;
  // Few bytes in all, but each file takes a page of its own: the disk fills part-way.
  std::vector<ZipItem> items = new_version("last.txt");
  for (int i = 0; i < 40; ++i) {
    items.push_back({"many/" + std::to_string(i), std::string(100, 'm'), ZIP_CM_STORE, {}});
  }
  auto result = unpack(make_zip(items));
  ASSERT_FALSE(result.has_value());
  // Named as the target's file, not as its staged copy.
  EXPECT_THAT(
      result.error().message(),
      ::testing::AllOf(
          ::testing::StartsWith(os_text(ENOSPC) + "\nThe disk that holds `" +
                                (target() / "many/").string()),
          ::testing::EndsWith("` is full: free some space on it, then start the updater again.")));
  EXPECT_EQ(test_support::snapshot(target()), before_);
  EXPECT_EQ(tree().size(), before_.size() + 1) << "the target and what it held, nothing else";
}

TEST_P(UnzipMountTest, TooLittleRoomFailsBeforeAnythingIsWritten) {
  if (!here()) return;
  const std::uint64_t free = fs::space(root()).available;
  auto result = unpack(make_zip({{"game.bin", std::string(300000, 'g'), ZIP_CM_DEFLATE, {}},
                                 {"data/", "", ZIP_CM_STORE, {}},
                                 {"data/level.dat", std::string(1000, 'l'), ZIP_CM_DEFLATE, {}}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), platform::ErrorKind::StorageFull);
  EXPECT_EQ(result.error().message(),
            "Not enough free space: 293.9 KiB needed, " + format_size(free) + " free");
  EXPECT_EQ(test_support::snapshot(target()), before_);
  EXPECT_EQ(fs::space(root()).available, free);
}

TEST_P(UnzipMountTest, DeclaredSizesNeverLetAnEntryFillTheDisk) {
  if (!here()) return;
  const std::uint64_t free = fs::space(root()).available;
  // A few KiB of Deflate data that inflate to far more than the disk holds.
  const std::string zeros(std::size_t{4} << 20, '\0');
  // Three of these add up to just beyond what 64 bits hold.
  constexpr std::uint64_t kThird = 0x5555555555555556;
  struct Case {
    const char* name;
    std::vector<test_support::Zip64Item> items;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an entry that inflates beyond its declared size",
       {{"bomb.bin", zeros, 100}},
       "Zip archive inconsistent"},
      {"sizes whose sum does not fit in a number",
       {{"bomb.bin", zeros, kThird}, {"b.bin", "b", kThird}, {"c.bin", "c", kThird}},
       "Not enough free space: " + format_size(UINT64_MAX) + " needed, " + format_size(free) +
           " free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = unpack(test_support::make_zip64(c.items));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(test_support::snapshot(target()), before_);
    EXPECT_EQ(tree().size(), before_.size() + 1) << "the target and what it held, nothing else";
    EXPECT_EQ(fs::space(root()).available, free);
  }
}

TEST_P(UnzipMountTest, TheUnpackAheadLeavesRoomForEveryEntryInFlight) {
  if (!here() || GetParam() != Arrival::Streamed) return;
  // The download lies on the same small disk as the client, as a player's does.
  ASSERT_EQ(::umount2(root().c_str(), MNT_DETACH), 0);
  ASSERT_EQ(::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=100m"), 0) << std::strerror(errno);
  archive_folder_ = root() / "updates";
  fs::create_directories(archive_folder_);
  // Each entry alone leaves the spare room beside it; the two at once do not. The unpack after
  // the download still has room for both.
  const std::string twenty(std::size_t{20} << 20, 'z');
  auto result = unpack(make_zip({{"one.bin", twenty, ZIP_CM_DEFLATE, std::nullopt},
                                 {"two.bin", twenty, ZIP_CM_DEFLATE, std::nullopt}}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(taken_);
  EXPECT_EQ(read_bytes(target() / "two.bin"), twenty);
}

TEST_P(UnzipMountTest, AnEntryBehindADataDescriptorIsUnpackedAheadWithinTheRoomLeft) {
  if (!here() || GetParam() != Arrival::Streamed) return;
  ASSERT_EQ(::umount2(root().c_str(), MNT_DETACH), 0);
  ASSERT_EQ(::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=100m"), 0) << std::strerror(errno);
  archive_folder_ = root() / "updates";
  fs::create_directories(archive_folder_);
  // Its size comes only behind its data: unpacked ahead, it may fill the room beyond the spare
  // and no more. The unpack after the download has room for either.
  const std::vector<std::pair<std::size_t, bool>> cases = {{20, true}, {40, false}};
  for (const auto& [mib, taken] : cases) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    fs::remove_all(target());
    const std::string data(mib << 20, 'z');
    auto result = unpack(test_support::with_data_descriptors(
        make_zip({{"one.bin", data, ZIP_CM_DEFLATE, std::nullopt}}),
        test_support::DescriptorForm::Signed));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(taken_, taken);
    EXPECT_EQ(read_bytes(target() / "one.bin"), data);
  }
}

TEST_P(UnzipMountTest, AFolderOnAnotherFileSystemLeavesTheTargetAsItWas) {
  if (!here()) return;
  // The files cannot be renamed into a folder that another (read-only) file system holds.
  ASSERT_EQ(::mount("tmpfs", (target() / "data").c_str(), "tmpfs", MS_RDONLY, "size=16k"), 0)
      << std::strerror(errno);
  before_ = test_support::snapshot(target());
  auto result = unpack(make_zip(new_version("last.txt")));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().os_code().has_value()) << result.error().message();
  EXPECT_EQ(test_support::snapshot(target()), before_);
}

// ---- unpacking while the archive downloads ---------------------------------------------------

class UnpackAheadTest : public UnzipTest {
 protected:
  // The outcome of an unpack: its error ("" for success) and the target's files.
  using Outcome = std::pair<std::string, std::map<std::string, std::string>>;
  Outcome outcome(const std::expected<void, platform::IoError>& result) const {
    return {result ? "" : result.error().message(), test_support::snapshot(target())};
  }

  // Unpacks `bytes` whole, then streamed, each into a target emptied first (holding one old file
  // with `existing`): the two end alike, and nothing is left beside the target.
  void expect_streamed_as_whole(const std::vector<std::uint8_t>& bytes, bool existing) {
    const auto prepare = [&] {
      fs::remove_all(target());
      if (existing) test_support::write_bytes(target() / "old.txt", {'o'});
    };
    prepare();
    auto file = root() / "whole.zip";
    test_support::write_bytes(file, bytes);
    auto opened = platform::File::open_read(file);
    ASSERT_TRUE(opened.has_value());
    const Outcome whole = outcome(unzip(std::move(*opened), target()));
    fs::remove(file);

    prepare();
    const Outcome streamed = outcome(unpack_streamed(bytes));
    EXPECT_EQ(streamed, whole);
    EXPECT_EQ(beside(), whole.second.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{"client"});
  }

  // A local header's name, in the archive's first bytes, and the central directory's record of
  // the same name.
  static std::size_t local_name(const std::vector<std::uint8_t>& bytes, std::string_view name) {
    return find_bytes(bytes, name);
  }
  static std::size_t record_name(const std::vector<std::uint8_t>& bytes, std::string_view name) {
    const std::size_t first = find_bytes(bytes, name);
    const auto it = std::search(
        bytes.begin() + static_cast<std::ptrdiff_t>(first) + 1, bytes.end(), name.begin(),
        name.end(), [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    EXPECT_NE(it, bytes.end());
    return static_cast<std::size_t>(it - bytes.begin());
  }
};

INSTANTIATE_TEST_SUITE_P(, UnpackAheadTest, ::testing::Values(Arrival::Streamed), arrival_name);

struct AgreementCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> change;
  bool taken;
};

TEST_P(UnpackAheadTest, WhatWasUnpackedAheadIsTakenOnlyWhenTheCentralDirectoryAgrees) {
  const std::string text(200000, 't');
  const auto archive = make_zip({{"a.txt", text, ZIP_CM_DEFLATE, std::nullopt},
                                 {"b.bin", "bravo", ZIP_CM_STORE, std::nullopt},
                                 {"c/", "", ZIP_CM_STORE, 040755},
                                 {"c/d.sh", "#!/bin/sh\n", ZIP_CM_DEFLATE, 0100755}});
  // The central directory record's fields, from the position of its name.
  constexpr std::size_t kCrcBeforeName = 30;
  constexpr std::size_t kOffsetBeforeName = 4;
  const std::vector<AgreementCase> cases = {
      {"agreeing", [](auto&) {}, true},
      {"another CRC-32 in the directory",
       [&](auto& bytes) { bytes[record_name(bytes, "b.bin") - kCrcBeforeName] ^= 1; }, false},
      {"another name in a local header",
       [&](auto& bytes) { bytes[local_name(bytes, "a.txt")] = 'e'; }, false},
      {"one local header named twice",
       [&](auto& bytes) {
         const std::size_t b = record_name(bytes, "b.bin") - kOffsetBeforeName;
         const std::size_t a = record_name(bytes, "a.txt") - kOffsetBeforeName;
         std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(a), 4,
                     bytes.begin() + static_cast<std::ptrdiff_t>(b));
       },
       false},
      {"damaged data", [&](auto& bytes) { bytes[local_name(bytes, "a.txt") + 5 + 100] ^= 0x55; },
       false},
  };
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", into an existing target" : ""));
      auto bytes = archive;
      c.change(bytes);
      expect_streamed_as_whole(bytes, existing);
      EXPECT_EQ(taken_, c.taken);
      if (c.taken) {
        EXPECT_EQ(read_bytes(target() / "a.txt"), text);
        EXPECT_EQ(permissions(target() / "c/d.sh"), 0755u);
      }
    }
  }
}

TEST_P(UnpackAheadTest, DeflateEntriesBehindDataDescriptorsAreTakenOnlyWhenAllReadingsAgree) {
  const std::string text(200000, 't');
  const auto archive = make_zip({{"a.txt", text, ZIP_CM_DEFLATE, std::nullopt},
                                 {"b.bin", "bravo", ZIP_CM_STORE, std::nullopt},
                                 {"c/", "", ZIP_CM_STORE, 040755},
                                 {"c/d.sh", "#!/bin/sh\n", ZIP_CM_DEFLATE, 0100755},
                                 {"e.txt", "echo", ZIP_CM_DEFLATE, std::nullopt}});
  constexpr std::size_t kCrcBeforeName = 30;  // in a central directory record
  struct Case {
    const char* name;
    test_support::DescriptorForm form;
    std::function<void(std::vector<std::uint8_t>&)> change_descriptor;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool taken;
  };
  using Form = test_support::DescriptorForm;
  const std::vector<Case> cases = {
      {"signed descriptors", Form::Signed, {}, {}, true},
      {"descriptors without a signature", Form::Unsigned, {}, {}, true},
      {"sizes in 8 bytes", Form::Signed64, {}, {}, true},
      {"descriptors with another CRC-32", Form::Signed, [](auto& d) { d[4] ^= 1; }, {}, false},
      {"descriptors with another size", Form::Unsigned, [](auto& d) { d[8] ^= 1; }, {}, false},
      {"another CRC-32 in the directory",
       Form::Signed,
       {},
       [](auto& bytes) {
         bytes[UnpackAheadTest::record_name(bytes, "e.txt") - kCrcBeforeName] ^= 1;
       },
       false},
      {"damaged data",
       Form::Signed,
       {},
       [](auto& bytes) { bytes[UnpackAheadTest::local_name(bytes, "a.txt") + 5 + 100] ^= 0x55; },
       false},
  };
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", into an existing target" : ""));
      auto bytes = test_support::with_data_descriptors(archive, c.form, c.change_descriptor);
      if (c.change) c.change(bytes);
      expect_streamed_as_whole(bytes, existing);
      EXPECT_EQ(taken_, c.taken);
      if (c.taken) {
        EXPECT_EQ(ahead_, 4u) << "every file, each one behind its descriptor";
        EXPECT_EQ(read_bytes(target() / "a.txt"), text);
        EXPECT_EQ(read_bytes(target() / "e.txt"), "echo");
        EXPECT_EQ(permissions(target() / "c/d.sh"), 0755u);
      }
    }
  }
}

// Before the package is verified, the unpack ahead writes no more than its limit, whatever the
// headers claim: entries beyond it wait for the unpack of the whole archive, and an entry behind a
// data descriptor that inflates beyond it ends the work. The unpack after the download installs
// every file either way.
TEST_P(UnpackAheadTest, WritesNoMoreThanItsLimitBeforeTheCheck) {
  const std::string hundred(100 << 10, 'h');
  const std::vector<std::uint8_t> sized =
      make_zip({{"a.bin", hundred, ZIP_CM_DEFLATE, std::nullopt},
                {"b.bin", hundred, ZIP_CM_DEFLATE, std::nullopt},
                {"c.bin", hundred, ZIP_CM_DEFLATE, std::nullopt}});
  const std::string mebibyte(1 << 20, '\0');
  const std::vector<std::uint8_t> described = test_support::with_data_descriptors(
      make_zip({{"zeros.bin", mebibyte, ZIP_CM_DEFLATE, std::nullopt}}),
      test_support::DescriptorForm::Signed);
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& archive;
    std::uint64_t limit;
    std::size_t ahead;  // entries unpacked ahead
    bool taken;
  };
  const Case cases[] = {
      {"sized, no limit", sized, UINT64_MAX, 3, true},
      {"sized, two fit", sized, 250 << 10, 2, true},
      {"sized, none fits", sized, 50 << 10, 0, false},
      {"described, within", described, 2 << 20, 1, true},
      {"described, beyond", described, 256 << 10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    const fs::path file = root() / "limited.zip";
    auto streamed = test_support::unpack_streamed(c.archive, file, target(), {}, {}, c.limit);
    ASSERT_TRUE(streamed.result.has_value()) << streamed.result.error().message();
    EXPECT_EQ(streamed.ahead, c.ahead);
    EXPECT_EQ(streamed.taken, c.taken);
    if (&c.archive == &sized) {
      for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        EXPECT_EQ(read_bytes(target() / name), hundred) << name;
      }
    } else {
      EXPECT_TRUE(read_bytes(target() / "zeros.bin") == mebibyte);
    }
  }
}

TEST_P(UnpackAheadTest, AFileEmptiedAfterItsBytesWereReadIsNotUsed) {
  const auto bytes = make_zip({{"a.txt", "alpha", ZIP_CM_DEFLATE, std::nullopt}});
  auto result = unpack_streamed(bytes, [](const PartListener& watch) { watch.emptied(); });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(taken_);
  EXPECT_EQ(read_bytes(target() / "a.txt"), "alpha");
  EXPECT_EQ(beside(), std::vector<std::string>{"client"});
}

TEST_P(UnpackAheadTest, StoppingWhileBytesAreAwaitedLeavesNothing) {
  const auto bytes = make_zip({{"a.bin", std::string(300000, 'a'), ZIP_CM_STORE, std::nullopt},
                               {"b.bin", "bravo", ZIP_CM_STORE, std::nullopt}});
  const fs::path file = root() / "archive.zip.part";
  {
    UnpackAhead ahead(file, target());
    const PartListener watch = ahead.listener();
    test_support::write_bytes(file, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 1000));
    watch.written(1000, bytes.size());
    // The work waits in the middle of the first entry's data: its file has been created.
    const auto waiting = [&] {
      for (const auto& e : fs::recursive_directory_iterator(root())) {
        if (e.is_regular_file() && e.path().filename() == "a.bin") return true;
      }
      return false;
    };
    for (int i = 0; i < 3000 && !waiting(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting());
  }
  EXPECT_EQ(beside(), std::vector<std::string>{"archive.zip.part"});
}

// Whether this process holds `file` open.
bool held_open(const fs::path& file) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == file) return true;
  }
  return false;
}

// The work ends early (an empty stored entry, then a stored entry behind a data descriptor, which
// it does not read) while the download goes on; what it made goes when what it unpacked is
// refused (the file emptied after) and when it is stopped, not a moment after.
TEST_P(UnpackAheadTest, WhatTheWorkMadeIsGoneWhenItsOwnerReturns) {
  auto bytes = make_zip({{"empty.txt", "", ZIP_CM_STORE, std::nullopt},
                         {"b.bin", "bravo", ZIP_CM_STORE, std::nullopt}});
  constexpr std::size_t kFlagsBeforeName = 30 - 6;  // in a local header
  bytes[local_name(bytes, "b.bin") - kFlagsBeforeName] |= 0x08;
  const fs::path file = root() / "archive.zip.part";
  test_support::write_bytes(file, bytes);
  for (const bool emptied : {true, false}) {
    SCOPED_TRACE(emptied ? "emptied, then finished" : "stopped");
    {
      UnpackAhead ahead(file, target());
      const PartListener watch = ahead.listener();
      watch.written(bytes.size(), bytes.size() * 10);
      // The work has ended once it lets go of the partial file: its staging folder is made.
      const auto ended = [&] { return beside().size() == 2 && !held_open(file); };
      for (int i = 0; i < 3000 && !ended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(ended());
      if (emptied) {
        watch.emptied();
        EXPECT_FALSE(ahead.finish().has_value());
        EXPECT_EQ(beside(), std::vector<std::string>{"archive.zip.part"});
      }
    }
    EXPECT_EQ(beside(), std::vector<std::string>{"archive.zip.part"});
  }
}

}  // namespace
}  // namespace velmora::logic
