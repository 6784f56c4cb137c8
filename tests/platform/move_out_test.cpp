/*
 * Checks the file operations that work below a root folder or on a single path: moving files out
 * and in, creating a file only under a new name, and reading at an offset. The move-out test runs
 * twice, once through the free function and once through an object that keeps a folder open
 * between calls, and expects the same results from both. The move tests work through tables whose
 * rows share one folder tree, so a row can depend on what earlier rows moved. Links pointing
 * outside the root show whether an operation strays there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

using test_support::read_bytes;
using test_support::write_bytes;

// Moves out of `root` one after another, as `move_file_out_below` or through one `MovesBelow`
// that keeps the last folder open.
using MoveOut = std::function<std::expected<bool, IoError>(
    const fs::path& root, std::span<const std::string> name, const fs::path& to)>;

// The parameter picks the way to move: false calls the free function each time, true sends every
// call through one `MovesBelow`.
class MoveOutTest : public testing::TestWithParam<bool> {
 protected:
  // With the parameter true, the root is fixed here and the returned function ignores the root it
  // is given, so callers have to pass the same one to both.
  MoveOut move_out(const fs::path& root) {
    if (!GetParam())
      return [](const fs::path& r, auto name, const fs::path& to) {
        return move_file_out_below(r, name, to);
      };
    moves_ = std::make_unique<MovesBelow>(root);
    return [this](const fs::path&, auto name, const fs::path& to) {
      return moves_->move_out(name, to);
    };
  }

 private:
  // Owned by the fixture because the function returned by `move_out` reaches it through `this`; a
  // second `move_out` call would replace it under the first function.
  std::unique_ptr<MovesBelow> moves_;
};

INSTANTIATE_TEST_SUITE_P(OneByOneOrKeepingTheFolder, MoveOutTest, testing::Bool());

TEST_P(MoveOutTest, MovesWhatStandsThereButNoFolderAndFollowsNoLink) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "client";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "data" / "folder");
  fs::create_directories(outside);
  write_bytes(root / "data" / "game.pck", "old");
  ::chmod((root / "data" / "game.pck").c_str(), 0444);
  write_bytes(outside / "victim", "victim");
  fs::create_symlink(outside / "victim", root / "data" / "link");
  fs::create_directory_symlink(outside, root / "linked");
  write_bytes(root / "plain", "a file");
  const MoveOut move_file_out_below_ = move_out(root);

  struct Case {
    std::vector<std::string> name;
    bool moved;
  };
  // The order matters: the second "game.pck" row expects false only because the first row has
  // already moved that file away.
  const std::vector<Case> cases = {
      {{"data", "game.pck"}, true},   // a read-only file
      {{"data", "link"}, true},       // the link itself
      {{"data", "game.pck"}, false},  // gone now
      {{"data", "folder"}, false},    // a folder stays
      {{"missing", "game.pck"}, false},
      {{"linked", "victim"}, false},  // no link is followed on the way
      {{"plain", "inside"}, false},   // a file on the way
  };
  // Goes up only after a move, so "moved-0" is the file and "moved-1" the link. A refused row
  // leaves its target name free for the next one.
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.back());
    const fs::path to = dir.path() / ("moved-" + std::to_string(made));
    auto result = move_file_out_below_(root, c.name, to);
    // Nothing to move is a plain false, not an error, so every row has to give a value.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.moved);
    // symlink_status looks at the link itself; fs::exists on the path alone would answer for the
    // link's target.
    EXPECT_EQ(fs::exists(fs::symlink_status(to)), c.moved);
    if (c.moved) ++made;
  }
  EXPECT_EQ(read_bytes(dir.path() / "moved-0"), "old");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "moved-1"));
  EXPECT_EQ(read_bytes(outside / "victim"), "victim");
  EXPECT_TRUE(fs::is_directory(root / "data" / "folder"));

  // A folder on the way that cannot be searched is an error, not "nothing there".
  if (::geteuid() != 0) {
    ::chmod((root / "data").c_str(), 0);
    // Root passes permission checks whatever the mode, hence the condition above. The mode is
    // restored before the assertions, so a failing one cannot leave a folder that cannot be
    // searched.
    auto refused = move_file_out_below_(root, {{"data", "missing"}}, dir.path() / "x");
    ::chmod((root / "data").c_str(), 0755);
    ASSERT_FALSE(refused.has_value());
    test_support::expect_os_error(refused.error(), EACCES);
  }
}

TEST(MovesBelow, MovesIntoFoldersInAnyOrderCreatingThemAndFollowingNoLink) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "client";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "taken" / "name");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "linked");
  MovesBelow moves(root);

  struct Case {
    std::vector<std::string> name;
    bool moved;
  };
  // Rows run in order through one `MovesBelow`, so returning to "a" after "b/c" shows that a
  // folder kept from an earlier row is not used for the wrong name.
  const std::vector<Case> cases = {
      {{"a", "x"}, true},
      {{"a", "y"}, true},
      {{"b", "c", "z"}, true},     // another folder, made on the way
      {{"a", "w"}, true},          // back to the first one
      {{"top"}, true},             // the root itself
      {{"linked", "v"}, false},    // a link on the way is not followed
      {{"taken", "name"}, false},  // a folder of that name stays
      {{"a", "x"}, true},          // replaces what the first move put there
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.back());
    const fs::path from = dir.path() / ("new-" + std::to_string(n));
    // `n` goes up here, after the source name was built from it, so the row at index 3 moves
    // "new-3" holding "content 3".
    write_bytes(from, "content " + std::to_string(n++));
    auto moved = moves.move_in(from, c.name);
    EXPECT_EQ(moved.has_value(), c.moved);
    // A refused move has to leave its source where it was.
    EXPECT_EQ(fs::exists(from), !c.moved);
  }
  // The last row, index 7, replaced the "content 0" that the first row put there.
  EXPECT_EQ(read_bytes(root / "a" / "x"), "content 7");
  EXPECT_EQ(read_bytes(root / "a" / "y"), "content 1");
  EXPECT_EQ(read_bytes(root / "b" / "c" / "z"), "content 2");
  EXPECT_EQ(read_bytes(root / "a" / "w"), "content 3");
  EXPECT_EQ(read_bytes(root / "top"), "content 4");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_directory(root / "taken" / "name"));
}

TEST(CreateNewFile, CreatesOnlyANewNameWithItsMode) {
  test_support::TempDir dir;
  const fs::path outside = dir.path() / "victim";
  write_bytes(outside, "victim");
  write_bytes(dir.path() / "old", "old");
  fs::create_symlink(outside, dir.path() / "link");

  auto made = create_new_file(dir.path() / "new", 0750);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string text = "bytes";
  ASSERT_TRUE(made->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  ASSERT_TRUE(made->close());
  EXPECT_EQ(read_bytes(dir.path() / "new"), "bytes");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "new").c_str(), &st), 0);
  // The owner's read and write are added back after the umask: with a mask of 022 this gives 0750,
  // and even with 0777 it would give 0600.
  EXPECT_EQ(st.st_mode & 0777, (0750 & ~mask) | 0600);

  // The link counts as taken although its target is a regular file, so the call fails with EEXIST
  // instead of opening "victim".
  for (const char* taken : {"old", "link"}) {
    SCOPED_TRACE(taken);
    auto refused = create_new_file(dir.path() / taken, 0644);
    ASSERT_FALSE(refused.has_value());
    test_support::expect_os_error(refused.error(), EEXIST);
  }
  EXPECT_EQ(read_bytes(dir.path() / "old"), "old");
  EXPECT_EQ(read_bytes(outside), "victim");
}

TEST(FileReadAt, ReadsAtAnOffsetUpToTheEnd) {
  test_support::TempDir dir;
  write_bytes(dir.path() / "file", "0123456789");
  auto file = File::open_read(dir.path() / "file");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->size(), std::uint64_t{10});
  std::string buffer(4, '\0');
  const auto span = std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
  EXPECT_EQ(file->read_at(3, span), std::size_t{4});
  EXPECT_EQ(buffer, "3456");
  // Only two of the ten bytes are left at offset 8. The rest of the buffer is not compared, as it
  // may still hold bytes of the read before.
  EXPECT_EQ(file->read_at(8, span), std::size_t{2});
  EXPECT_EQ(buffer.substr(0, 2), "89");
  // Starting past the end reads zero bytes and is not an error.
  EXPECT_EQ(file->read_at(20, span), std::size_t{0});
}

}  // namespace
}  // namespace velmora::platform
