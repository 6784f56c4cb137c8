// What stands at a path, what a folder holds, making folders and the room left on a file system
// (files.h), Win32: every path in the system's form, as the standard library's calls stop at
// 260 characters on MinGW.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_changes.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "platform/win32.h"

namespace velmora::platform {

std::filesystem::file_status link_status(const std::filesystem::path& path) {
  using std::filesystem::file_type;
  const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return std::filesystem::file_status(missing ? file_type::not_found : file_type::none);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::filesystem::file_status(file_type::symlink);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::filesystem::file_status(file_type::directory);
  return std::filesystem::file_status(file_type::regular);
}

std::expected<std::vector<FolderEntry>, IoError> detail::list_folder(
    const std::filesystem::path& folder) {
  using std::filesystem::file_type;
  const std::filesystem::path pattern = system_path(folder) / L"*";
  WIN32_FIND_DATAW found{};
  struct Search {
    HANDLE handle;
    ~Search() {
      if (handle != INVALID_HANDLE_VALUE) ::FindClose(handle);
    }
  } search{::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH)};
  std::vector<FolderEntry> entries;
  if (search.handle == INVALID_HANDLE_VALUE) {
    // A drive's root holds no "." entry: nothing found there is an empty folder.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    return std::unexpected(IoError::last_os_error());
  }
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = found.dwFileAttributes;
    entries.push_back({std::filesystem::path(name),
                       (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? file_type::symlink
                       : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? file_type::directory
                                                                        : file_type::regular});
  } while (::FindNextFileW(search.handle, &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(IoError::last_os_error());
  return entries;
}

std::expected<void, IoError> detail::create_folders(const std::filesystem::path& path) {
  // The missing folders from `path` up to the first that exists, then made from the top down.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path folder = system_path(path);;) {
    if (::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    missing.push_back(folder);
    std::filesystem::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) break;
    folder = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!::CreateDirectoryW(it->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(IoError::last_os_error());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(IoError::os(ERROR_ALREADY_EXISTS));
  }
  return {};
}

std::expected<std::uint64_t, IoError> available_space(const std::filesystem::path& folder) {
  // The extended form names a folder only with a final backslash here.
  std::wstring name = system_path(folder).native();
  if (!name.ends_with(L'\\')) name += L'\\';
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) {
    return std::unexpected(IoError::last_os_error());
  }
  return available.QuadPart;
}

}  // namespace velmora::platform
