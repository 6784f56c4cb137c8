#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/files.h"
#include "platform/lock.h"

namespace velmora::platform {

namespace {

// O_NONBLOCK: a FIFO of that name must not hang the open; O_NOFOLLOW: a link is not followed to
// create or lock a file elsewhere.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::expected<int, IoError> open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0666);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // A file that exists but may not be written (or lies on a read-only file system) can still
    // be locked; when there is none, the first error is the one that tells why.
    const IoError first = IoError::last_os_error();
    fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) return std::unexpected(first);
  }
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  std::optional<IoError> failure;
  if (::fstat(fd, &st) != 0) {
    failure = IoError::last_os_error();
  } else if (!S_ISREG(st.st_mode)) {
    failure = not_a_regular_file();
  }
  if (failure) {
    ::close(fd);
    return std::unexpected(std::move(*failure));
  }
  return fd;
}

}  // namespace

std::expected<FileLock, LockFailure> FileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  int rc = 0;
  while ((rc = ::flock(*fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int error = errno;
    ::close(*fd);
    if (error == EWOULDBLOCK) return std::unexpected(LockHeldElsewhere{});
    return std::unexpected(IoError::os(error));
  }
  return FileLock(*fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases its lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace velmora::platform
