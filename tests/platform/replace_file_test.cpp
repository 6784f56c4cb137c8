/*
 * Checks that replacing a file moves the new one over the target name, whether or not that name
 * exists, and that a failed replacement changes neither side.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

using test_support::expect_os_error;
using test_support::read_bytes;
using test_support::write_bytes;

TEST(ReplaceFile, ReplacesAnExistingFileOrCreatesTheName) {
  test_support::TempDir dir;
  write_bytes(dir.path() / "new", "new bytes");
  // Longer than the new content, so a tail left over from writing into the old file would show.
  write_bytes(dir.path() / "target", "old bytes, longer than the new ones");
  ASSERT_TRUE(replace_file(dir.path() / "new", dir.path() / "target").has_value());
  EXPECT_EQ(read_bytes(dir.path() / "target"), "new bytes");
  EXPECT_FALSE(fs::exists(dir.path() / "new"));

  write_bytes(dir.path() / "new", "fresh");
  ASSERT_TRUE(replace_file(dir.path() / "new", dir.path() / "absent").has_value());
  EXPECT_EQ(read_bytes(dir.path() / "absent"), "fresh");
}

TEST(ReplaceFile, FailureLeavesBothInPlace) {
  test_support::TempDir dir;
  write_bytes(dir.path() / "new", "new bytes");
  // The folder has contents, so the check below can tell that it was not emptied or swapped.
  fs::create_directories(dir.path() / "folder" / "inside");
  auto over_folder = replace_file(dir.path() / "new", dir.path() / "folder");
  ASSERT_FALSE(over_folder.has_value());
  expect_os_error(over_folder.error(), EISDIR);
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "inside"));
  EXPECT_EQ(read_bytes(dir.path() / "new"), "new bytes");

  // A missing source must not leave an empty target behind, which is why the name is checked
  // afterwards.
  auto missing = replace_file(dir.path() / "missing", dir.path() / "target");
  ASSERT_FALSE(missing.has_value());
  expect_os_error(missing.error(), ENOENT);
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

}  // namespace
}  // namespace velmora::platform
