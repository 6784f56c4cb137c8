/*
 * Supplies the errno side of `IoError`: fetching the last code, its text and its kind.
 * `IoError::os` calls `os_error_kind` once, when the error is built, while the text is looked up
 * again each time a message or debug record is made.
 */
#include <cerrno>
#include <cstring>

#include "platform/io_error.h"

namespace velmora::platform {

IoError IoError::last_os_error() {
  // Later library calls may overwrite errno, so call this right after the failure, before any
  // cleanup.
  return os(errno);
}

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // Copied here because `text` may point into `buf`, which ends with this function.
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

ErrorKind os_error_kind(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ENOSPC:
      return ErrorKind::StorageFull;
    case EROFS:
      return ErrorKind::ReadOnlyFilesystem;
    case EISDIR:
      return ErrorKind::IsADirectory;
    case ENOTDIR:
      return ErrorKind::NotADirectory;
    case ENOEXEC:
      return ErrorKind::ExecFormatError;
    case EINTR:
      return ErrorKind::Interrupted;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case ENOMEM:
      return ErrorKind::OutOfMemory;
    // ENAMETOOLONG also lands here; `os_error_path_too_long` is what recognises it.
    default:
      return ErrorKind::Uncategorized;
  }
}

bool os_error_path_too_long(int code) {
  return code == ENAMETOOLONG;
}

}  // namespace velmora::platform
