#pragma once

#include <string>
#include <variant>

#include "support/datetime.h"
#include "support/debug.h"
#include "support/error_variant.h"

namespace velmora::logic::config {

namespace error {
using support::Debug;

struct MissingCreatedAtKey {
  std::string tag;
  std::string channel;
  std::string message() const {
    return "Missing created_at key for update " + tag + " on channel " + channel;
  }
  Debug debug() const {
    return Debug::tuple("MissingCreatedAtKey", {Debug::text(tag), Debug::text(channel)});
  }
};
struct ParseDateTime {
  std::string tag;
  std::string channel;
  support::ParseError error;
  std::string message() const {
    return "Failed to parse created_at DateTime for update " + tag + " on channel " + channel +
           ":\n" + std::string(support::describe(error));
  }
  Debug debug() const {
    return Debug::tuple("ParseDateTime", {Debug::text(tag), Debug::text(channel),
                                          Debug::raw(std::string(support::name_of(error)))});
  }
};
struct UnrecognizedChannel {
  std::string channel;
  std::string message() const { return "Unrecognized update channel " + channel; }
  Debug debug() const { return Debug::tuple("UnrecognizedChannel", {Debug::text(channel)}); }
};
/// A section whose tag the file cannot carry as read (a hand-edited "]" in a section name, a quote
/// in the active value): written back, it would read as another tag or not at all.
struct UnsupportedTag {
  std::string tag;
  std::string channel;
  std::string message() const {
    return "Unsupported tag \"" + tag + "\" on channel " + channel +
           ": it cannot be recorded in the update info.";
  }
  Debug debug() const {
    return Debug::tuple("UnsupportedTag", {Debug::text(tag), Debug::text(channel)});
  }
};
/// An "active" section without a "tag" key, or whose value holds no ".".
struct InvalidActiveSection {
  std::string message() const { return "Invalid active section"; }
  Debug debug() const { return Debug::tuple("InvalidActiveSection"); }
};
}  // namespace error

/// A content error of the update-info file.
struct Error {
  std::variant<error::MissingCreatedAtKey, error::ParseDateTime, error::UnrecognizedChannel,
               error::InvalidActiveSection, error::UnsupportedTag>
      value;

  /// The text users see, e.g. "Unrecognized update channel beta".
  std::string message() const { return support::message_of(value); }
  /// The variant name with its carried values.
  support::Debug debug() const { return support::debug_of(value); }
  /// The file does not read as a record: damaged.
  support::ErrorCategory category() const { return support::ErrorCategory::Damaged; }
};

}  // namespace velmora::logic::config
