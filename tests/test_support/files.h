#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace velmora::test_support {

/// The whole content of a file; empty when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Checks that `error` is an operating-system error, with `posix_code` on POSIX systems (Windows
/// reports codes of its own).
inline void expect_os_error(const platform::IoError& error, int posix_code) {
  ASSERT_TRUE(error.os_code().has_value()) << error.message();
#ifndef _WIN32
  EXPECT_EQ(*error.os_code(), posix_code) << error.message();
#else
  (void)posix_code;
#endif
}

}  // namespace velmora::test_support
