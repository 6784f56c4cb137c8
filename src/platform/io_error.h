#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/debug.h"

namespace velmora::platform {

/// The class of an input/output error, as its detailed form names it.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidFilename,
  InvalidData,
  StorageFull,
  ReadOnlyFilesystem,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  ResourceBusy,
  ExecFormatError,
  Interrupted,
  ConnectionRefused,
  ConnectionReset,
  TimedOut,
  BrokenPipe,
  Unsupported,
  OutOfMemory,
  Other,
  Uncategorized,
};

/// The kind's name ("NotFound", "PermissionDenied", ...).
std::string_view name_of(ErrorKind kind);

/// An input/output error: either an operating-system error code, or an error of our own or of a
/// library (the ZIP extractor, the HTTP client) with a kind and a description.
class IoError {
 public:
  /// An operating-system error (errno on POSIX, a Win32 error code on Windows).
  static IoError os(int code);
  /// The error a standard-library call reported. On Windows the library reports some failures as
  /// errno values (generic category), which are not Win32 codes: those keep the library's text.
  static IoError from_error_code(const std::error_code& code);
  /// The calling thread's last operating-system error (errno / GetLastError()).
  static IoError last_os_error();
  /// An error that is not the operating system's: `kind` is its class, `description` is what
  /// users see.
  static IoError custom(ErrorKind kind, std::string description);

  std::optional<int> os_code() const { return os_code_; }
  ErrorKind kind() const { return kind_; }
  /// What users see: for an OS error the system's message for the code without its trailing line
  /// break, then " (os error N)"; otherwise the description.
  std::string message() const;
  /// Detailed form: Os { code, kind, message } or Custom { kind, error }.
  support::Debug debug() const;

 private:
  std::optional<int> os_code_;
  ErrorKind kind_ = ErrorKind::Other;
  std::string description_;
};

/// The system's message text for an operating-system error code, without a trailing line break.
std::string os_error_text(int code);
/// The class of an operating-system error code.
ErrorKind os_error_kind(int code);

}  // namespace velmora::platform
