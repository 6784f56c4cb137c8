#include "place/space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace velmora::logic {
namespace {

TEST(FormatSize, BytesBelowAKibibyteElseOneDecimalInTheLargestUnitReached) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      {1075, "1.0 KiB"},  // 1.0498
      {1126, "1.1 KiB"},  // 1.0996
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // not a whole MiB yet
      {1048576, "1.0 MiB"},
      {1288490189, "1.2 GiB"},
      {4939212390, "4.6 GiB"},
      {std::uint64_t{1} << 40, "1.0 TiB"},
      {std::uint64_t{5} << 50, "5120.0 TiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(CheckFreeSpace, FailsPlainlyWhenTheFileSystemIsShort) {
  test_support::TempDir dir;
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  // A folder that does not exist yet is judged by the nearest one that does.
  for (const auto& folder : {dir.path(), dir.path() / "not" / "yet"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_TRUE(check_free_space(folder, 0).has_value());
    EXPECT_TRUE(check_free_space(folder, 4096).has_value());
    auto short_of = check_free_space(folder, kAll);
    ASSERT_FALSE(short_of.has_value());
    EXPECT_EQ(short_of.error().kind(), platform::ErrorKind::StorageFull);
    const std::string message = short_of.error().message();
    EXPECT_TRUE(message.starts_with("Not enough free space: 16777216.0 TiB needed, ")) << message;
    EXPECT_TRUE(message.ends_with(" free")) << message;
  }
  // Where the free space cannot be read at all, the check does not stand in the way.
  EXPECT_TRUE(check_free_space("", kAll).has_value());
}

}  // namespace
}  // namespace velmora::logic
