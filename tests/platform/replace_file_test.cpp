#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// The operating-system error expected on POSIX systems; Windows reports its own codes.
void expect_os_error(const IoError& error, int posix_code) {
  ASSERT_TRUE(error.os_code().has_value()) << error.message();
#ifndef _WIN32
  EXPECT_EQ(*error.os_code(), posix_code) << error.message();
#else
  (void)posix_code;
#endif
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ReplaceFile, ReplacesAnExistingFileOrCreatesTheName) {
  test_support::TempDir dir;
  write_bytes(dir.path() / "new", "new bytes");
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
  fs::create_directories(dir.path() / "folder" / "inside");
  auto over_folder = replace_file(dir.path() / "new", dir.path() / "folder");
  ASSERT_FALSE(over_folder.has_value());
  expect_os_error(over_folder.error(), EISDIR);
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "inside"));
  EXPECT_EQ(read_bytes(dir.path() / "new"), "new bytes");

  auto missing = replace_file(dir.path() / "missing", dir.path() / "target");
  ASSERT_FALSE(missing.has_value());
  expect_os_error(missing.error(), ENOENT);
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

}  // namespace
}  // namespace velmora::platform
