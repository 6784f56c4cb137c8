/*
 * Builds IoError values and turns them into text. An error takes one of two forms, told apart
 * later by whether os_code_ is set. A system code is stored as a number and classified at once
 * through os_error_kind, while its text is looked up afresh each time message or debug runs. A
 * custom error carries the kind and description it was given.
 */
#include "platform/io_error.h"

namespace velmora::platform {

std::string_view name_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::InvalidFilename:
      return "InvalidFilename";
    case ErrorKind::InvalidData:
      return "InvalidData";
    case ErrorKind::StorageFull:
      return "StorageFull";
    case ErrorKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case ErrorKind::IsADirectory:
      return "IsADirectory";
    case ErrorKind::NotADirectory:
      return "NotADirectory";
    case ErrorKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case ErrorKind::ResourceBusy:
      return "ResourceBusy";
    case ErrorKind::ExecFormatError:
      return "ExecFormatError";
    case ErrorKind::Interrupted:
      return "Interrupted";
    case ErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case ErrorKind::ConnectionReset:
      return "ConnectionReset";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::BrokenPipe:
      return "BrokenPipe";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::OutOfMemory:
      return "OutOfMemory";
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::Uncategorized:
      return "Uncategorized";
  }
  // Reached only when kind holds a value outside the enumerators, as a cast could produce. The
  // switch has no default, so compilers can warn when a new kind lacks a case.
  return "Uncategorized";
}

IoError IoError::os(int code) {
  IoError e;
  e.os_code_ = code;
  e.kind_ = os_error_kind(code);
  return e;
}

IoError IoError::from_error_code(const std::error_code& code) {
#ifdef _WIN32
  // The same number differs between categories: errno 13 is EACCES, but Win32 code 13 is
  // ERROR_INVALID_DATA. Only system-category values may therefore reach os().
  if (code.category() != std::system_category()) return custom(ErrorKind::Other, code.message());
#endif
  return os(code.value());
}

IoError IoError::custom(ErrorKind kind, std::string description) {
  IoError e;
  e.kind_ = kind;
  e.description_ = std::move(description);
  return e;
}

std::string IoError::message() const {
  // Code 2 on Linux reads "No such file or directory (os error 2)" in the C locale. The test is
  // for presence, so a stored code of 0 also takes this branch.
  if (os_code_) return os_error_text(*os_code_) + " (os error " + std::to_string(*os_code_) + ")";
  return description_;
}

support::Debug IoError::debug() const {
  using support::Debug;
  if (os_code_) {
    return Debug::record("Os", {{"code", Debug::raw(std::to_string(*os_code_))},
                                {"kind", Debug::raw(std::string(name_of(kind_)))},
                                {"message", Debug::text(os_error_text(*os_code_))}});
  }
  return Debug::record("Custom", {{"kind", Debug::raw(std::string(name_of(kind_)))},
                                  {"error", Debug::text(description_)}});
}

}  // namespace velmora::platform
