#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(RemovePath, RemovesAFileALinkOrAnEmptyFolderAndSaysWhetherAnythingWasThere) {
  TempDir dir;
  test_support::write_bytes(dir.path() / "target", "kept");
  test_support::write_bytes(dir.path() / "file", "x");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_directories(dir.path() / "empty");
  for (const char* name : {"file", "link", "empty"}) {
    auto removed = remove_path(dir.path() / name);
    ASSERT_TRUE(removed.has_value()) << name << ": " << removed.error().message();
    EXPECT_TRUE(*removed) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / name))) << name;
  }
  EXPECT_EQ(test_support::read_bytes(dir.path() / "target"), "kept");
  EXPECT_EQ(remove_path(dir.path() / "missing"), false);

  fs::create_directories(dir.path() / "full" / "inside");
  auto full = remove_path(dir.path() / "full");
  ASSERT_FALSE(full.has_value());
  test_support::expect_os_error(full.error(), ENOTEMPTY);
  EXPECT_TRUE(fs::is_directory(dir.path() / "full" / "inside"));
}

// What a staging folder may hold: files (read-only ones too), folders, links to what lies outside.
TEST(RemoveTree, RemovesEverythingBelowAndFollowsNoLink) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  fs::create_directories(dir.path() / "outside");
  test_support::write_bytes(dir.path() / "outside" / "kept", "kept");
  test_support::write_bytes(tree / "0.old", "old");
  fs::permissions(tree / "0.old", fs::perms::owner_read);
  test_support::write_bytes(tree / "sub" / "deeper" / "f", "f");
  fs::create_symlink(dir.path() / "outside", tree / "sub" / "folder-link");
  fs::create_symlink(dir.path() / "outside" / "kept", tree / "file-link");

  ASSERT_TRUE(remove_tree(tree).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(test_support::read_bytes(dir.path() / "outside" / "kept"), "kept");
  EXPECT_TRUE(remove_tree(tree).has_value());  // nothing there: no failure

  test_support::write_bytes(dir.path() / "file", "x");
  ASSERT_TRUE(remove_tree(dir.path() / "file").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "file"));
}

TEST(RemoveTree, GoesOnPastWhatCannotBeRemovedAndReturnsTheFirstFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only folder";
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "locked");
  fs::create_directories(tree / "open");
  test_support::write_bytes(tree / "locked" / "f", "f");
  test_support::write_bytes(tree / "open" / "f", "f");
  fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec);

  auto removed = remove_tree(tree);
  fs::permissions(tree / "locked", fs::perms::owner_all);
  ASSERT_FALSE(removed.has_value());
  test_support::expect_os_error(removed.error(), EACCES);
  EXPECT_TRUE(fs::exists(tree / "locked" / "f"));
  EXPECT_FALSE(fs::exists(tree / "open"));
}

}  // namespace
}  // namespace velmora::platform
