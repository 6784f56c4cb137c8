#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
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

TEST(MoveFileOutBelow, MovesWhatStandsThereButNoFolderAndFollowsNoLink) {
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

  struct Case {
    std::vector<std::string> name;
    bool moved;
  };
  const std::vector<Case> cases = {
      {{"data", "game.pck"}, true},   // a read-only file
      {{"data", "link"}, true},       // the link itself
      {{"data", "game.pck"}, false},  // gone now
      {{"data", "folder"}, false},    // a folder stays
      {{"missing", "game.pck"}, false},
      {{"linked", "victim"}, false},  // no link is followed on the way
      {{"plain", "inside"}, false},   // a file on the way
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.back());
    const fs::path to = dir.path() / ("moved-" + std::to_string(made));
    auto result = move_file_out_below(root, c.name, to);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.moved);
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
    auto refused = move_file_out_below(root, {{"data", "x"}}, dir.path() / "x");
    ::chmod((root / "data").c_str(), 0755);
    ASSERT_FALSE(refused.has_value());
    test_support::expect_os_error(refused.error(), EACCES);
  }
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
  EXPECT_EQ(file->read_at(8, span), std::size_t{2});
  EXPECT_EQ(buffer.substr(0, 2), "89");
  EXPECT_EQ(file->read_at(20, span), std::size_t{0});
}

}  // namespace
}  // namespace velmora::platform
