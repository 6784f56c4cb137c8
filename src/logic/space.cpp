/*
 * Formats byte counts for messages and tests whether a file system has room, failing only when the
 * space is known to be short.
 */
#include "logic/space.h"

#include <cstdio>
#include <system_error>

namespace velmora::logic {

std::string format_size(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stops at TiB, so larger values just grow: 1536 bytes give "1.5 KiB", 2048 TiB stay "2048.0
  // TiB".
  while (unit + 1 < std::size(kUnits) && value >= 1024) {
    value /= 1024;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::expected<void, platform::IoError> check_free_space(const std::filesystem::path& folder,
                                                        std::uint64_t needed) {
  std::filesystem::path existing = folder;
  std::error_code ec;
  // The folder may not exist yet, and space() needs a path that does, so this climbs to a parent
  // until one exists or only the root is left.
  while (!std::filesystem::exists(existing, ec) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  const std::filesystem::space_info space = std::filesystem::space(existing, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return {};
  if (needed <= space.available) return {};
  return std::unexpected(platform::IoError::custom(
      platform::ErrorKind::StorageFull, "Not enough free space: " + format_size(needed) +
                                            " needed, " + format_size(space.available) + " free"));
}

}  // namespace velmora::logic
