/*
 * Builds input/output errors and turns them into the text that users see and a detailed record. An
 * error starts in `os`, which keeps the code and derives the kind from it, or in `custom`, which
 * keeps a kind and a description; `os_code_` being set tells the two forms apart later. `about`
 * and `standing_for` then attach a file, without which `message` has no advice to add. The meaning
 * of a code comes from `os_error_kind`, `os_error_text` and `os_error_path_too_long`, which depend
 * on the platform.
 */
#include "platform/io_error.h"

#include <utility>
#include <vector>

#include "support/path_text.h"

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
  // Reached only by a value outside the enumerators, as the switch returns for each of them.
  // Without a default, compilers can warn about a kind added later but not named here.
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
  // The number alone would be misread: errno 13 (EACCES) is ERROR_INVALID_DATA as a Win32 code.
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

// Works on an expiring error and moves it out, so a named error needs std::move. The first file
// wins: `about(a)` followed by `about(b)` still names a.
IoError IoError::about(const std::filesystem::path& file) && {
  if (!file_ && !file.empty()) file_ = file;
  return std::move(*this);
}

IoError IoError::standing_for(const std::filesystem::path& file) && {
  file_ = file;
  return std::move(*this);
}

std::string IoError::message() const {
  std::string text =
      os_code_ ? os_error_text(*os_code_) + " (os error " + std::to_string(*os_code_) + ")"
               : description_;
  // Depends on the kind and file, so a custom error can get this line too. With EACCES and a file,
  // the text ends in "(os error 13)" and the advice follows on a second line.
  if (std::string line = advice(*this); !line.empty()) text += "\n" + line;
  return text;
}

namespace {

// The file as messages name it.
std::string quoted_file(const std::filesystem::path& file) {
  return "`" + support::path_to_utf8(file) + "`";
}

std::string in_use_text(const std::filesystem::path& file) {
  return quoted_file(file) + " is in use by another program";
}

}  // namespace

// Carries no OS code, which tells `advice` that the description already names the file, so the
// sentence is not said twice.
IoError in_use_by_another_program(const std::filesystem::path& file) {
  return IoError::custom(ErrorKind::ResourceBusy, in_use_text(file)).about(file);
}

std::string advice(const IoError& error) {
  if (!error.file()) return {};
  const std::string file = quoted_file(*error.file());
  constexpr const char* kAgain = ", then start the updater again.";
  // Tested before the kind, because a too-long path need not have a kind of its own: ENAMETOOLONG
  // is Uncategorized on POSIX and would get no advice from the switch.
  if (error.os_code() && os_error_path_too_long(*error.os_code())) {
    return "The path " + file + " is too long: install the game in a folder with a shorter path" +
           kAgain;
  }
  switch (error.kind()) {
    case ErrorKind::PermissionDenied:
    case ErrorKind::ReadOnlyFilesystem:
      return "The updater may not change " + file +
             ": make sure that your account may change the game's folder, or install the game in "
             "a folder of your own" +
             kAgain;
    case ErrorKind::StorageFull:
      return "The disk that holds " + file + " is full: free some space on it" + kAgain;
    case ErrorKind::ResourceBusy:
      // The wait for a file in use ends with an error whose own text names the file.
      return (error.os_code() ? in_use_text(*error.file()) + ". " : std::string()) +
             "Close the game and any other program that may have it open" + kAgain;
    default:
      return {};
  }
}

support::Debug IoError::debug() const {
  using support::Debug;
  // A vector keeps the fields in the order they are added, so `path` stays last.
  std::vector<std::pair<std::string, Debug>> fields;
  if (os_code_) {
    fields = {{"code", Debug::raw(std::to_string(*os_code_))},
              {"kind", Debug::raw(std::string(name_of(kind_)))},
              {"message", Debug::text(os_error_text(*os_code_))}};
  } else {
    fields = {{"kind", Debug::raw(std::string(name_of(kind_)))},
              {"error", Debug::text(description_)}};
  }
  if (file_) fields.emplace_back("path", Debug::text(support::path_to_utf8(*file_)));
  return Debug::record(os_code_ ? "Os" : "Custom", std::move(fields));
}

}  // namespace velmora::platform
