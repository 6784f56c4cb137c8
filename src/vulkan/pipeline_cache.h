#pragma once

// The pipeline cache kept between runs in one file: the driver's cache data as
// vkGetPipelineCacheData gives it, then its CRC-32 (4 bytes, least significant first), so that a
// file cut short or damaged is told from one that holds what the driver gave. Nothing reaches the
// driver that was not checked: the CRC-32, and the header against the device's identity.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vulkan/vulkan_api.h"

namespace velmora::gui {

/// Whether `data` starts with the VkPipelineCacheHeaderVersionOne header of `device`'s driver:
/// (each field least significant byte first) a header size of 32, version one, and the device's
/// vendor ID, device ID and pipeline cache UUID. Nothing past the header is looked at.
bool cache_fits_device(std::span<const std::uint8_t> data,
                       const VkPhysicalDeviceProperties& device);

/// A file's content for cache data: the data and its CRC-32.
std::vector<std::uint8_t> cache_file_bytes(std::span<const std::uint8_t> data);

/// The cache data in a file's content: nothing when it is shorter than a header and its CRC-32
/// or the CRC-32 does not match.
std::optional<std::span<const std::uint8_t>> cache_data_in(std::span<const std::uint8_t> file);

/// What a read of the cache file found.
enum class CacheFile {
  none,     // no file (or none that could be read)
  taken,    // its data, for the device
  ignored,  // a file that is damaged, cut short, too large or another driver's
};

/// Reads the cache file at `path` for `device`. Its data when the file passes both checks
/// (`cache_data_in`, `cache_fits_device`), else nothing; `found` tells which. Never creates
/// anything, never fails.
std::optional<std::vector<std::uint8_t>> read_cache_file(const std::filesystem::path& path,
                                                         const VkPhysicalDeviceProperties& device,
                                                         CacheFile& found);

/// Writes `data` as the cache file at `path`, through `path` + ".tmp" and a rename. A failure (no
/// folder there, a folder that cannot be written, a full disk) is ignored: the file stays as it
/// was. Creates no folder.
void write_cache_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace velmora::gui
