/*
 * Words byte counts for people and compares a planned write with the space the file system
 * reports. Nothing is reserved, so the write itself can still run out of room.
 */
#include "place/space.h"

#include <array>
#include <system_error>

#include "platform/files.h"

namespace velmora::logic {

std::string format_size(std::uint64_t bytes) {
  constexpr std::array<const char*, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && bytes >> (10 * (unit + 2)) != 0) ++unit;
  const std::uint64_t size = std::uint64_t{1} << (10 * (unit + 1));
  std::uint64_t whole = bytes / size;
  // The remainder is below 2^40, so ten times it cannot overflow.
  std::uint64_t tenths = ((bytes % size) * 10 + size / 2) / size;
  // Rounding can carry: 1048575 bytes are 1023 KiB and 1023 bytes, whose tenths round to 10,
  // giving "1024.0 KiB" with the unit unchanged.
  if (tenths == 10) {
    ++whole;
    tenths = 0;
  }
  return std::to_string(whole) + "." + std::to_string(tenths) + " " + kUnits[unit];
}

std::expected<void, platform::IoError> check_free_space(const std::filesystem::path& folder,
                                                        std::uint64_t needed) {
  std::filesystem::path existing = folder;
  // The second condition ends the climb at a root, which is its own parent, or at an empty path.
  while (!std::filesystem::exists(platform::link_status(existing)) &&
         existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  const auto available = platform::available_space(existing);
  if (!available || needed <= *available) return {};
  return std::unexpected(platform::IoError::custom(
      platform::ErrorKind::StorageFull, "Not enough free space: " + format_size(needed) +
                                            " needed, " + format_size(*available) + " free"));
}

}  // namespace velmora::logic
