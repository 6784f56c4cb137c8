// What the file layer does when something other than a regular file stands where a file is
// opened by its path: a FIFO, a device, a folder, a symbolic link. It never blocks and never
// writes through a link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

using test_support::read_bytes;
using test_support::write_bytes;

struct SpecialCase {
  const char* name;
  // Makes the thing at `path`; `outside` is a regular file holding "outside".
  std::function<void(const fs::path& path, const fs::path& outside)> make;
  std::string read_no_follow;  // File::open_read's error text ("" = opens)
  std::string read_follow;     // the same, following a final link
  bool probe;                  // can_open_regular_file
  std::string create;          // create_file's error text ("" = a new regular file)
};

std::string os_text(int code) {
  return IoError::os(code).message();
}

std::string error_text(const auto& result) {
  return result ? "" : result.error().message();
}

TEST(SpecialFiles, AreRefusedWithoutBlockingAndLinksAreNeverWrittenThrough) {
  const std::string not_regular = not_a_regular_file().message();
  const std::vector<SpecialCase> cases = {
      {"a regular file", [](const fs::path& p, const fs::path&) { write_bytes(p, "x"); }, "", "",
       true, ""},
      {"a FIFO",
       [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       not_regular, not_regular, false, not_regular},
      {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); },
       os_text(EISDIR), os_text(EISDIR), false, os_text(EISDIR)},
      {"a link to a file",
       [](const fs::path& p, const fs::path& outside) { fs::create_symlink(outside, p); },
       os_text(ELOOP), "", false, ""},
      {"a link to a device",
       [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); },
       os_text(ELOOP), not_regular, false, ""},
      {"a link to a FIFO",
       [](const fs::path& p, const fs::path&) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0644), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       },
       os_text(ELOOP), not_regular, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path path = dir.path() / "file";
    const fs::path outside = dir.path() / "outside";
    write_bytes(outside, "outside");
    c.make(path, outside);
    EXPECT_EQ(error_text(File::open_read(path)), c.read_no_follow);
    EXPECT_EQ(error_text(File::open_read(path, FinalLink::Followed)), c.read_follow);
    EXPECT_EQ(can_open_regular_file(path), c.probe);
    auto created = create_file(path);
    EXPECT_EQ(error_text(created), c.create);
    if (created) {
      ASSERT_TRUE(created->write_all({reinterpret_cast<const std::uint8_t*>("new"), 3}));
      ASSERT_TRUE(created->close());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_EQ(read_bytes(path), "new");
    }
    EXPECT_EQ(read_bytes(outside), "outside");
  }
}

TEST(CreateFileBelow, GivesTheModeLessTheUmaskWithTheOwnersReadAndWrite) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (std::uint32_t mode : {0644u, 0444u, 0000u, 0777u, 0750u, 07777u}) {
    SCOPED_TRACE(std::to_string(mode));
    test_support::TempDir dir;
    const std::string name = "file";
    // A new file, then the same file again.
    for (int round = 0; round < 2; ++round) {
      auto file = create_file_below(dir.path(), {&name, 1}, mode);
      ASSERT_TRUE(file.has_value()) << file.error().message();
      struct stat st {};
      ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, ((mode & 0777) & ~mask) | 0600);
    }
  }
}

}  // namespace
}  // namespace velmora::platform
