/*
 * Turns Win32 error numbers into the forms the portable code uses. The calling thread's last error
 * is captured as an int, and that number is later turned either into the system's own message as
 * UTF-8 or into a portable kind. The lookups depend on the number alone and keep no state between
 * calls.
 */
#include "platform/io_error.h"
#include "platform/win32.h"

namespace velmora::platform {

// Call this directly after the failed call, since another API call on the same thread may
// overwrite the value.
IoError IoError::last_os_error() {
  return os(static_cast<int>(::GetLastError()));
}

std::string os_error_text(int code) {
  win32::LocalMemory<wchar_t> buffer;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the cast. IGNORE_INSERTS leaves placeholders such as %1 in the text, because
  // no arguments are passed for them.
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // Language 0: the thread's and then the user's language, as the system chooses.
  DWORD length = ::FormatMessageW(kFlags, nullptr, static_cast<DWORD>(code), 0,
                                  reinterpret_cast<LPWSTR>(buffer.out()), 0, nullptr);
  if (length == 0 || buffer.get() == nullptr) {
    return "Unknown error " + std::to_string(code) + " (FormatMessageW failed with error " +
           std::to_string(::GetLastError()) + ")";
  }
  // System messages end in a line break: "Access is denied.\r\n" has 19 units and keeps 17. The
  // view points into `buffer`, so the conversion must happen before that goes out of scope.
  std::wstring_view text(buffer.get(), length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
  return win32::narrow_lossy(text);
}

ErrorKind os_error_kind(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::AlreadyExists;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_DATA:
      return ErrorKind::InvalidInput;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ErrorKind::InvalidFilename;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorKind::StorageFull;
    case ERROR_WRITE_PROTECT:
      return ErrorKind::ReadOnlyFilesystem;
    case ERROR_DIRECTORY:
      return ErrorKind::NotADirectory;
    case ERROR_DIR_NOT_EMPTY:
      return ErrorKind::DirectoryNotEmpty;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return ErrorKind::ResourceBusy;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ErrorKind::ExecFormatError;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ErrorKind::OutOfMemory;
    case ERROR_OPERATION_ABORTED:
      return ErrorKind::Interrupted;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ErrorKind::TimedOut;
    // ERROR_NO_DATA is what a write to a pipe that is being closed reports.
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return ErrorKind::BrokenPipe;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ErrorKind::Unsupported;
    // Winsock codes have numbers of their own beside the system codes, so one switch can hold
    // both.
    case WSAECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case WSAECONNRESET:
      return ErrorKind::ConnectionReset;
    case WSAETIMEDOUT:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Uncategorized;
  }
}

// Tells an overlong name apart from a malformed one, which `os_error_kind` merges into
// InvalidFilename.
bool os_error_path_too_long(int code) {
  return static_cast<DWORD>(code) == ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace velmora::platform
