/*
 * Renders an HTTP error in two forms: a message for people and a structured value for debugging.
 * Both visit the same variant with one case for each kind of error, so a new kind needs a case in
 * both. Kinds that carry a cause include it in both forms, while the others yield a fixed sentence
 * or a bare name.
 */
#include "logic/http/error.h"

#include "support/overloaded.h"

namespace velmora::logic::http {

using support::Debug;

// A message with a cause puts a fixed heading on the first line and the cause after a line break,
// so callers must expect more than one line.
std::string Error::message() const {
  return std::visit(
      support::Overloaded{
          [](const error::GetRequest& e) {
            // For a failed download the second part is the description that the client's get
            // returned.
            return "GET request failed to " + e.url + ":\n" + e.client_error;
          },
          [](const error::ParseJson& e) { return "Failed to parse JSON:\n" + e.description; },
          [](const error::UnexpectedBodyType&) {
            // Made a std::string explicitly because std::visit needs the same return type from all
            // cases, and the joined texts are strings already.
            return std::string("Unexpected body JSON type.");
          },
          [](const error::NoDataKey&) { return std::string("No data key in response JSON."); },
          [](const error::UnexpectedDataType&) { return std::string("Unexpected data type"); },
          [](const error::UnexpectedVersionType&) {
            return std::string("Unexpected version type");
          },
          [](const error::MissingCreatedAtKey&) { return std::string("Missing created_at key"); },
          [](const error::ParseDateTime& e) {
            return "Failed to parse created_at value as an RFC3339 date/time:\n" +
                   std::string(support::describe(e.error));
          },
          [](const error::UnexpectedCreatedAtType&) {
            return std::string("Created at value is not a String");
          },
          [](const error::MissingTagKey&) { return std::string("Missing tag key"); },
          [](const error::UnexpectedTagType&) { return std::string("Tag value is not a string"); },
          [](const error::EmptyVersionList&) { return std::string("No updates available"); },
          [](const error::ReadBody& e) {
            // Also used when a sink or watch stops a download, so this heading does not always
            // mean a broken transfer.
            return "Failed to read request body:\n" + e.error.message();
          },
      },
      value);
}

// Names the kind and lists its fields in order, with none for kinds that carry nothing.
Debug Error::debug() const {
  return std::visit(
      support::Overloaded{
          [](const error::GetRequest& e) {
            return Debug::tuple("GetRequest", {Debug::text(e.url), Debug::text(e.client_error)});
          },
          [](const error::ParseJson& e) {
            return Debug::tuple("ParseJson", {Debug::text(e.description)});
          },
          [](const error::UnexpectedBodyType&) { return Debug::tuple("UnexpectedBodyType"); },
          [](const error::NoDataKey&) { return Debug::tuple("NoDataKey"); },
          [](const error::UnexpectedDataType&) { return Debug::tuple("UnexpectedDataType"); },
          [](const error::UnexpectedVersionType&) {
            return Debug::tuple("UnexpectedVersionType");
          },
          [](const error::MissingCreatedAtKey&) { return Debug::tuple("MissingCreatedAtKey"); },
          [](const error::ParseDateTime& e) {
            // Gives the name of the date error unquoted through raw, where message uses its
            // description instead.
            return Debug::tuple("ParseDateTime", {Debug::raw(std::string(support::name_of(e.error)))});
          },
          [](const error::UnexpectedCreatedAtType&) {
            return Debug::tuple("UnexpectedCreatedAtType");
          },
          [](const error::MissingTagKey&) { return Debug::tuple("MissingTagKey"); },
          [](const error::UnexpectedTagType&) { return Debug::tuple("UnexpectedTagType"); },
          [](const error::EmptyVersionList&) { return Debug::tuple("EmptyVersionList"); },
          [](const error::ReadBody& e) { return Debug::tuple("ReadBody", {e.error.debug()}); },
      },
      value);
}

}  // namespace velmora::logic::http
