// The single attempts of the renames, replacements and removals (file_changes.h), Win32, and what
// tells that a file open elsewhere kept one from being made.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/file_changes.h"
#include "platform/system_path.h"
#include "platform/win32.h"

namespace velmora::platform {

namespace detail {

using win32::Handle;
using win32::kShareAll;

namespace {

// Whether another handle to `path` (a file or a folder) keeps it from being opened for deletion
// with no sharing at all; handles that only read attributes do not count.
bool open_elsewhere(const std::filesystem::path& path) {
  Handle probe(::CreateFileW(system_path(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (probe) return false;
  const DWORD error = ::GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// `path` or, for a folder, the first file or folder below it that is open elsewhere.
std::optional<std::filesystem::path> open_at_or_below(const std::filesystem::path& path) {
  if (open_elsewhere(path)) return path;
  if (!is_plain_folder(path)) return std::nullopt;
  auto entries = list_folder(path);
  for (const FolderEntry& entry : entries ? *entries : std::vector<FolderEntry>()) {
    if (auto held = open_at_or_below(path / entry.name)) return held;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> held_elsewhere(const IoError& error, Change change,
                                                    std::span<const std::filesystem::path> files) {
  const DWORD code = static_cast<DWORD>(error.os_code().value_or(ERROR_SUCCESS));
  const bool violation = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
  // A rename over a file that is open, or of a folder with an open file below it, is refused
  // with access denied; so is the removal of a running program's file, which no wait helps.
  const bool denied = code == ERROR_ACCESS_DENIED && change == Change::Rename;
  if (files.empty() || (!violation && !denied)) return std::nullopt;
  for (const std::filesystem::path& file : files) {
    if (auto held = open_at_or_below(file)) return held;
  }
  if (violation) return files.front();
  return std::nullopt;
}

std::expected<void, IoError> replace_once(const std::filesystem::path& from_path,
                                          const std::filesystem::path& to_path) {
  const std::filesystem::path from = system_path(from_path);
  const std::filesystem::path to = system_path(to_path);
  {
    // The new data reaches the disk before the name points at it.
    Handle file(::CreateFileW(from.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(IoError::last_os_error());
    if (!::FlushFileBuffers(file.get())) return std::unexpected(IoError::last_os_error());
  }
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> rename_once(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  if (!::MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<bool, IoError> remove_once(const std::filesystem::path& name, bool read_only_too) {
  const std::filesystem::path path = system_path(name);
  // The attributes of the name itself: a link or junction is removed, never followed.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return std::unexpected(IoError::os(static_cast<int>(error)));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!::RemoveDirectoryW(path.c_str())) return std::unexpected(IoError::last_os_error());
    return true;
  }
  if (::DeleteFileW(path.c_str())) return true;
  const DWORD error = ::GetLastError();
  // Windows does not delete a read-only file: clear the attribute and try again, and put it
  // back when the removal still fails.
  if (error != ERROR_ACCESS_DENIED || !read_only_too ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return std::unexpected(IoError::os(static_cast<int>(error)));
  }
  if (::DeleteFileW(path.c_str())) return true;
  IoError failure = IoError::last_os_error();
  ::SetFileAttributesW(path.c_str(), attributes);
  return std::unexpected(std::move(failure));
}

bool is_plain_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace detail

}  // namespace velmora::platform
