#pragma once

#include <string_view>

namespace velmora::support {

/// What a failure tells the code that met it to do next, beside its message and detailed form.
enum class ErrorCategory {
  /// The exchange with a server failed: not reached, cut, stalled. Another source may pass.
  Network,
  /// A server answered that it does not have the file (404, a 5xx, an empty version list).
  NotHere,
  /// What a server sent is not trusted here: a signature, key list or version list that is not
  /// by a trusted key, expired or older than one accepted before, or too large to be one.
  Refused,
  /// What a server sent is not what it claims to be: a package that does not match its
  /// signature, an answer other than the file, a list that does not read.
  Damaged,
  /// This computer's files: no room, a folder or file that cannot be made, read or written.
  Disk,
  /// Anything else: a fault of this program, an argument it cannot take.
  Internal,
};

/// The category's name in the detailed form: "network", "not here", "refused", "damaged",
/// "disk", "internal".
constexpr std::string_view to_string(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Network:
      return "network";
    case ErrorCategory::NotHere:
      return "not here";
    case ErrorCategory::Refused:
      return "refused";
    case ErrorCategory::Damaged:
      return "damaged";
    case ErrorCategory::Disk:
      return "disk";
    case ErrorCategory::Internal:
      return "internal";
  }
  return "internal";
}

}  // namespace velmora::support
