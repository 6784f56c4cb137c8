#pragma once

// An exclusive lock on a file, so that two processes never do the same work at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>
#include <variant>

#include "platform/io_error.h"

namespace velmora::platform {

/// Another process (or another `FileLock` of this one) holds the lock.
struct LockHeldElsewhere {};

/// Why no lock was taken: someone else holds it, or the operating-system error of opening or
/// locking the file.
using LockFailure = std::variant<LockHeldElsewhere, IoError>;

/// An exclusive lock on a file (POSIX: flock; Windows: LockFileEx on its first byte), held while
/// the object lives. The operating system releases it when the process ends in any way, a crash
/// or a kill included. Programs that this process starts never inherit it: the descriptor is
/// close-on-exec, the handle not inheritable.
class FileLock {
 public:
  /// Takes the lock of the file at `path` without waiting, creating the file (empty; mode 0666
  /// less the umask) when it is missing; an existing file that cannot be opened for writing is
  /// locked through a read-only open. Fails with LockHeldElsewhere when the lock is held, and
  /// with the operating-system error when the file cannot be opened (a read-only or missing
  /// folder, a folder of that name, a symbolic link at `path` on POSIX) or locked; something that
  /// is not a regular file fails with `not_a_regular_file()` without blocking.
  static std::expected<FileLock, LockFailure> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  /// Releases the lock.
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // file descriptor / HANDLE
};

}  // namespace velmora::platform
