/*
 * Turns the driver's pipeline cache into the bytes of a file and back, and lets a stored one
 * through only after two checks. On the way out `write_cache_file` has `cache_file_bytes` append
 * the checksum. On the way in `read_cache_file` loads the file, `cache_data_in` strips and
 * compares the checksum, and `cache_fits_device` then holds the header against the device's
 * properties. Nothing is kept between calls.
 */
#include "vulkan/pipeline_cache.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/files.h"

namespace velmora::gui {

namespace {

// The size of VkPipelineCacheHeaderVersionOne: header size, version, vendor ID, device ID (four
// 32-bit fields) and the 16-byte UUID.
constexpr std::size_t kHeaderSize = 16 + VK_UUID_SIZE;
constexpr std::size_t kCrcSize = 4;
// Larger files are not read: the updater's one pipeline needs far less.
constexpr std::uint64_t kLargestFile = 64u << 20;

// Joins the bytes by shifts, so the host's byte order does not matter: 20 00 00 00 (hex) gives 32.
// Nothing checks the range here; callers make sure that `at + 4` bytes exist.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

std::uint32_t crc_of(std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB at a time; a cache is far smaller.
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

bool cache_fits_device(std::span<const std::uint8_t> data,
                       const VkPhysicalDeviceProperties& device) {
  // The size test comes first: the reads at fixed offsets after it rely on 32 bytes being there.
  return data.size() >= kHeaderSize && read_u32(data, 0) == kHeaderSize &&
         read_u32(data, 4) == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
         read_u32(data, 8) == device.vendorID && read_u32(data, 12) == device.deviceID &&
         std::memcmp(data.data() + 16, device.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

std::vector<std::uint8_t> cache_file_bytes(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  const std::uint32_t crc = crc_of(data);
  // Least significant byte first, as `read_u32` expects: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return bytes;
}

std::optional<std::span<const std::uint8_t>> cache_data_in(std::span<const std::uint8_t> file) {
  // At least 32 + 4 = 36 bytes, which also keeps the subtraction below from wrapping round.
  if (file.size() < kHeaderSize + kCrcSize) return std::nullopt;
  const std::span<const std::uint8_t> data = file.first(file.size() - kCrcSize);
  if (read_u32(file, data.size()) != crc_of(data)) return std::nullopt;
  return data;
}

std::optional<std::vector<std::uint8_t>> read_cache_file(const std::filesystem::path& path,
                                                         const VkPhysicalDeviceProperties& device,
                                                         CacheFile& found) {
  // `found` is set ahead of each step that can return, so every early exit leaves the right answer
  // behind.
  found = CacheFile::none;
  auto bytes = platform::read_file(path, static_cast<std::size_t>(kLargestFile));
  if (!bytes) return std::nullopt;
  found = CacheFile::ignored;
  if (bytes->size() > kLargestFile) return std::nullopt;
  const auto data =
      cache_data_in({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  if (!data || !cache_fits_device(*data, device)) return std::nullopt;
  found = CacheFile::taken;
  // Copied, because `data` is only a view into `bytes`, which ends with this function.
  return std::vector<std::uint8_t>(data->begin(), data->end());
}

void write_cache_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  (void)platform::write_file_replacing(path, cache_file_bytes(data));
}

}  // namespace velmora::gui
