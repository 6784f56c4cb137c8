#include <cerrno>
#include <cstring>

#include "platform/io_error.h"

namespace velmora::platform {

IoError IoError::last_os_error() { return os(errno); }

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string_view os_error_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINVAL: return "InvalidInput";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOEXEC: return "ExecFormatError";
    case EINTR: return "Interrupted";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ETIMEDOUT: return "TimedOut";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace velmora::platform
