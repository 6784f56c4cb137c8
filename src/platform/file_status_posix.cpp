// What stands at a path, what a folder holds, making folders and the room left on a file system
// (files.h), POSIX.

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/file_changes.h"
#include "platform/files.h"

namespace velmora::platform {

// Both failures that matter are already in the returned type, not_found for a missing name and
// none for anything else, so the error code is dropped; passing it only keeps the call from
// throwing.
std::filesystem::file_status link_status(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec);
}

std::expected<std::vector<FolderEntry>, IoError> detail::list_folder(
    const std::filesystem::path& folder) {
  std::vector<FolderEntry> entries;
  std::error_code ec;
  // A failed step also turns the iterator into the end, so only the check of `ec` after the loop
  // tells a listing cut short from a complete one.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // An own error code per entry: one whose type cannot be read is still listed and does not end
    // the loop.
    std::error_code type_ec;
    entries.push_back({it->path().filename(), it->symlink_status(type_ec).type()});
  }
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return entries;
}

std::expected<void, IoError> detail::create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

std::expected<std::uint64_t, IoError> available_space(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return space.available;
}

}  // namespace velmora::platform
