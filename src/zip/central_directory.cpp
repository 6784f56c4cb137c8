#include "zip/central_directory.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

namespace velmora::logic {

namespace {

// Reads `into.size()` bytes of `file` at `at`; false when they cannot all be read.
bool read_exact(const platform::File& file, std::uint64_t at, std::span<std::uint8_t> into) {
  auto got = file.read_at(at, into);
  return got && *got == into.size();
}

}  // namespace

std::expected<HandDirectory, DirectoryFault> read_central_directory(const platform::File& file,
                                                                    std::uint64_t size) {
  const std::uint64_t tail_size = std::min(size, zip::kEndSearch);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  if (!read_exact(file, size - tail_size, tail)) return std::unexpected(DirectoryFault::Unreadable);
  std::optional<HandDirectory> found;
  for (const zip::Directory& place : zip::find_directories(tail, size - tail_size, size)) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(place.size));
    if (!read_exact(file, place.offset, bytes)) continue;
    auto entries = zip::read_directory(bytes, place.entries);
    if (!entries) continue;
    if (found) return std::unexpected(DirectoryFault::Ambiguous);
    found = HandDirectory{place, std::move(*entries)};
  }
  if (!found) return std::unexpected(DirectoryFault::Unreadable);
  // Bytes after its end record that hold no other readable directory (an archiver that pads what
  // it streams to a whole block, say) are no second archive.
  return std::move(*found);
}

}  // namespace velmora::logic
