/*
 * Turns the variant inside a configuration error into two texts: a sentence for users and a
 * structured form for diagnostics. Both methods pass the variant to std::visit with one lambda per
 * alternative, so the stored type alone picks the wording, and an added alternative does not
 * compile until both visitors handle it.
 */
#include "logic/config/error.h"

#include "support/overloaded.h"

namespace velmora::logic::config {

using support::Debug;

std::string Error::message() const {
  // std::visit needs the same return type from every lambda, which is why the last one builds a
  // std::string instead of returning a bare literal.
  return std::visit(
      support::Overloaded{
          [](const error::MissingCreatedAtKey& e) {
            return "Missing created_at key for update " + e.tag + " on channel " + e.channel;
          },
          [](const error::ParseDateTime& e) {
            return "Failed to parse created_at DateTime for update " + e.tag + " on channel " +
                   e.channel + ":\n" + std::string(support::describe(e.error));
          },
          [](const error::UnrecognizedChannel& e) {
            return "Unrecognized update channel " + e.channel;
          },
          [](const error::InvalidActiveSection&) { return std::string("Invalid active section"); },
      },
      value);
}

Debug Error::debug() const {
  return std::visit(
      support::Overloaded{
          [](const error::MissingCreatedAtKey& e) {
            return Debug::tuple("MissingCreatedAtKey", {Debug::text(e.tag), Debug::text(e.channel)});
          },
          [](const error::ParseDateTime& e) {
            // The parse error appears here by its name, while message() uses its description.
            return Debug::tuple("ParseDateTime",
                                {Debug::text(e.tag), Debug::text(e.channel),
                                 Debug::raw(std::string(support::name_of(e.error)))});
          },
          [](const error::UnrecognizedChannel& e) {
            return Debug::tuple("UnrecognizedChannel", {Debug::text(e.channel)});
          },
          [](const error::InvalidActiveSection&) { return Debug::tuple("InvalidActiveSection"); },
      },
      value);
}

}  // namespace velmora::logic::config
