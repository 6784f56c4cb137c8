#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/debug.h"

namespace velmora::platform {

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
  /// An error that is not the operating system's: `kind` names its class ("InvalidInput",
  /// "Other", ...), `description` is what users see.
  static IoError custom(std::string kind, std::string description);

  std::optional<int> os_code() const { return os_code_; }
  /// What users see: for an OS error the system's message for the code without its trailing line
  /// break, then " (os error N)"; otherwise the description.
  std::string message() const;
  /// Detailed form: Os { code, kind, message } or Custom { kind, error }.
  support::Debug debug() const;

 private:
  std::optional<int> os_code_;
  std::string kind_;
  std::string description_;
};

/// The system's message text for an operating-system error code, without a trailing line break.
std::string os_error_text(int code);
/// A short name of the error's class (NotFound, PermissionDenied, ...).
std::string_view os_error_kind(int code);

}  // namespace velmora::platform
