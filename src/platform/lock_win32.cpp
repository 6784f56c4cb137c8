/*
 * Takes a lock by opening the file and locking its first byte without waiting, then keeps the open
 * handle as the lock itself. Until the lock is taken a scoped Handle owns the file, so each
 * failure on the way closes it. Afterwards the FileLock owns it, and -1 marks one that holds
 * nothing.
 */
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/system_path.h"
#include "platform/win32.h"

namespace velmora::platform {

namespace {

using win32::Handle;

using win32::kShareAll;

// Opens (or creates) the lock file. No security attributes: the handle is not inheritable.
std::expected<Handle, IoError> open_lock_file(const std::filesystem::path& name) {
  const std::filesystem::path path = system_path(name);
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // A read-only file can still be locked; when there is none, the first error tells why.
    const IoError first = IoError::last_os_error();
    file.reset(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(first);
  }
  if (!file) return std::unexpected(IoError::last_os_error());
  // An open can also succeed on a device or a pipe, which is refused here before any lock is
  // tried.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(not_a_regular_file());
  return file;
}

}  // namespace

std::expected<FileLock, LockFailure> FileLock::try_acquire(const std::filesystem::path& path) {
  auto file = open_lock_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The zeroed offset and the length 1 (low part 1, high part 0) cover byte 0 only. Windows allows
  // a lock past the end of a file, so a newly created empty file works too.
  OVERLAPPED at_start{};
  if (!::LockFileEx(file->get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at_start)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return std::unexpected(LockHeldElsewhere{});
    }
    return std::unexpected(IoError::os(static_cast<int>(error)));
  }
  // `release` gives up the Handle's ownership; otherwise its destructor would close the file and
  // drop the lock on return.
  return FileLock(reinterpret_cast<std::intptr_t>(file->release()));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other one is taken over.
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the handle releases its locks.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace velmora::platform
