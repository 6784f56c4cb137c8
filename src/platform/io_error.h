#pragma once

#include <filesystem>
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

  /// The same error, naming the file or folder it happened to, unless it names one already (the
  /// innermost step that knows the file names it). An empty path names nothing.
  IoError about(const std::filesystem::path& file) &&;
  /// The same error, naming `file` in place of the file it names: a failure on a file that stands
  /// in for another (a staged copy of a client file) is told as the other's.
  IoError standing_for(const std::filesystem::path& file) &&;

  std::optional<int> os_code() const { return os_code_; }
  ErrorKind kind() const { return kind_; }
  /// The file or folder it happened to, where the step that met it knew one.
  const std::optional<std::filesystem::path>& file() const { return file_; }
  /// What users see: for an OS error the system's message for the code without its trailing line
  /// break, then " (os error N)"; otherwise the description. For the failures a player can do
  /// something about (no access, a full disk, a path too long, a file in use), when the file is
  /// known, a line follows that names it and says what to do (`advice`).
  std::string message() const;
  /// Detailed form: Os { code, kind, message } or Custom { kind, error }, with the file as a last
  /// field `path` when it is known.
  support::Debug debug() const;

 private:
  std::optional<int> os_code_;
  ErrorKind kind_ = ErrorKind::Other;
  std::string description_;
  std::optional<std::filesystem::path> file_;
};

/// The error of a change that a file open in another program kept from being made for the whole
/// wait (see files.h): "`FILE` is in use by another program", kind ResourceBusy, naming `file`.
IoError in_use_by_another_program(const std::filesystem::path& file);

/// The line that `IoError::message` adds for `error`: the file named and what the player can do;
/// empty when the error names no file or is not one of those failures.
std::string advice(const IoError& error);

/// The system's message text for an operating-system error code, without a trailing line break.
std::string os_error_text(int code);
/// The class of an operating-system error code.
ErrorKind os_error_kind(int code);
/// Whether an operating-system error code says that a path or a name in it is too long.
bool os_error_path_too_long(int code);

}  // namespace velmora::platform
