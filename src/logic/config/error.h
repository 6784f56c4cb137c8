#pragma once

#include <string>
#include <variant>

#include "support/datetime.h"
#include "support/debug.h"

namespace velmora::logic::config {

namespace error {
struct MissingCreatedAtKey {
  std::string tag;
  std::string channel;
};
struct ParseDateTime {
  std::string tag;
  std::string channel;
  support::ParseError error;
};
struct UnrecognizedChannel {
  std::string channel;
};
/// An "active" section without a "tag" key, or whose value holds no ".".
struct InvalidActiveSection {};
}  // namespace error

/// A content error of the update-info file.
struct Error {
  std::variant<error::MissingCreatedAtKey, error::ParseDateTime, error::UnrecognizedChannel,
               error::InvalidActiveSection>
      value;

  /// The text users see, e.g. "Unrecognized update channel beta".
  std::string message() const;
  /// The variant name with its carried values.
  support::Debug debug() const;
};

}  // namespace velmora::logic::config
