#pragma once

// A pipeline cache file made by hand, apart from the writer under test: the driver's data, then
// its CRC-32 as zlib computes it, least significant byte first.

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace velmora::gui::testing {

inline std::vector<std::uint8_t> cache_file_by_hand(const std::vector<std::uint8_t>& data) {
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
  std::vector<std::uint8_t> file = data;
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return file;
}

}  // namespace velmora::gui::testing
