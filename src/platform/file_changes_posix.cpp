// The single attempts of the renames, replacements and removals (file_changes.h), POSIX.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/fd_posix.h"
#include "platform/file_changes.h"

namespace velmora::platform {

namespace detail {

using posix::Fd;

std::optional<std::filesystem::path> held_elsewhere(
    const IoError& /*error*/, Change /*change*/, std::span<const std::filesystem::path> /*files*/) {
  // Renames and removals go ahead whoever has the files open.
  return std::nullopt;
}

std::expected<void, IoError> replace_once(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  {
    Fd file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(IoError::last_os_error());
    if (::fsync(file.get()) != 0) return std::unexpected(IoError::last_os_error());
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  // Make the new name itself durable; the replacement has happened whatever this reports.
  const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<void, IoError> rename_once(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<bool, IoError> remove_once(const std::filesystem::path& path,
                                         bool /*read_only_too*/) {
  // A file or link is unlinked, a folder removed when it is empty.
  if (::remove(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(IoError::last_os_error());
}

bool is_plain_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace detail

}  // namespace velmora::platform
