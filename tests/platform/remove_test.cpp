#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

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

TEST(RemoveFolderBelow, RemovesOnlyAnEmptyFolderItselfAndFollowsNoLink) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "a" / "empty");
  fs::create_directories(root / "full" / "inside");
  fs::create_directories(outside / "empty");
  test_support::write_bytes(outside / "notes.txt", "kept");
  test_support::write_bytes(root / "file", "kept");
  fs::create_symlink(outside, root / "link");
  fs::create_symlink(outside / "empty", root / "folder-link");
  struct Case {
    std::vector<std::string> components;
    bool removed;
  };
  const std::vector<Case> cases = {
      {{"a", "empty"}, true},
      {{"a"}, true},
      {{"a"}, false},
      {{"missing", "x"}, false},
      {{"file"}, false},
      {{"link"}, false},
      {{"folder-link"}, false},
      {{"link", "empty"}, false},
      {{"link", "notes.txt"}, false},
      {{"file", "x"}, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& component : c.components) name += "/" + component;
    auto removed = remove_folder_below(root, c.components);
    ASSERT_TRUE(removed.has_value()) << name << ": " << removed.error().message();
    EXPECT_EQ(*removed, c.removed) << name;
  }
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_EQ(test_support::read_bytes(root / "file"), "kept");
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::is_symlink(root / "folder-link"));
  EXPECT_TRUE(fs::is_directory(outside / "empty"));
  EXPECT_EQ(test_support::read_bytes(outside / "notes.txt"), "kept");

  auto full = remove_folder_below(root, std::vector<std::string>{"full"});
  ASSERT_FALSE(full.has_value());
  test_support::expect_os_error(full.error(), ENOTEMPTY);
  EXPECT_TRUE(fs::is_directory(root / "full" / "inside"));

  // No components: the root itself, when it is an empty folder and not a link.
  fs::create_directories(dir.path() / "lone");
  fs::create_symlink(dir.path() / "lone", dir.path() / "lone-link");
  EXPECT_EQ(remove_folder_below(dir.path() / "lone-link", {}), false);
  EXPECT_EQ(remove_folder_below(dir.path() / "lone", {}), true);
  EXPECT_FALSE(fs::exists(dir.path() / "lone"));
  EXPECT_EQ(remove_folder_below(dir.path() / "lone", {}), false);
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
