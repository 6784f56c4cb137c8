#pragma once

#include <string>
#include <variant>

#include "platform/io_error.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/error_variant.h"

namespace velmora::logic::http {

namespace error {
using support::Debug;

/// An error that carries nothing: its message and its name.
#define VELMORA_HTTP_PLAIN_ERROR(Name, text)            \
  struct Name {                                         \
    std::string message() const { return text; }        \
    Debug debug() const { return Debug::tuple(#Name); } \
  }

struct GetRequest {
  std::string url;
  std::string client_error;  // the HTTP client's description of the failure
  std::string message() const { return "GET request failed to " + url + ":\n" + client_error; }
  Debug debug() const {
    return Debug::tuple("GetRequest", {Debug::text(url), Debug::text(client_error)});
  }
};
struct ParseJson {
  std::string description;
  std::string message() const { return "Failed to parse JSON:\n" + description; }
  Debug debug() const { return Debug::tuple("ParseJson", {Debug::text(description)}); }
};
VELMORA_HTTP_PLAIN_ERROR(UnexpectedBodyType, "Unexpected body JSON type.");
VELMORA_HTTP_PLAIN_ERROR(NoDataKey, "No data key in response JSON.");
VELMORA_HTTP_PLAIN_ERROR(UnexpectedDataType, "Unexpected data type");
VELMORA_HTTP_PLAIN_ERROR(UnexpectedVersionType, "Unexpected version type");
VELMORA_HTTP_PLAIN_ERROR(MissingCreatedAtKey, "Missing created_at key");
struct ParseDateTime {
  support::ParseError error;
  std::string message() const {
    return "Failed to parse created_at value as an RFC3339 date/time:\n" +
           std::string(support::describe(error));
  }
  Debug debug() const {
    return Debug::tuple("ParseDateTime", {Debug::raw(std::string(support::name_of(error)))});
  }
};
VELMORA_HTTP_PLAIN_ERROR(UnexpectedCreatedAtType, "Created at value is not a String");
VELMORA_HTTP_PLAIN_ERROR(MissingTagKey, "Missing tag key");
VELMORA_HTTP_PLAIN_ERROR(UnexpectedTagType, "Tag value is not a string");
VELMORA_HTTP_PLAIN_ERROR(ControlInTag, "Tag value holds a control character");
VELMORA_HTTP_PLAIN_ERROR(EmptyVersionList, "No updates available");
struct ReadBody {
  platform::IoError error;
  std::string message() const { return "Failed to read request body:\n" + error.message(); }
  Debug debug() const { return Debug::tuple("ReadBody", {error.debug()}); }
};

#undef VELMORA_HTTP_PLAIN_ERROR
}  // namespace error

/// Every way in which the version query and the package download can fail.
struct Error {
  std::variant<error::GetRequest, error::ParseJson, error::UnexpectedBodyType, error::NoDataKey,
               error::UnexpectedDataType, error::UnexpectedVersionType, error::MissingCreatedAtKey,
               error::ParseDateTime, error::UnexpectedCreatedAtType, error::MissingTagKey,
               error::UnexpectedTagType, error::EmptyVersionList, error::ReadBody,
               error::ControlInTag>
      value;

  std::string message() const { return support::message_of(value); }
  support::Debug debug() const { return support::debug_of(value); }
};

}  // namespace velmora::logic::http
