#pragma once

#include <string>
#include <variant>

#include "platform/io_error.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/error_category.h"
#include "support/error_variant.h"

namespace velmora::logic::http {

namespace error {
using support::Debug;
using Category = support::ErrorCategory;

/// An error that carries nothing: its message, its name and its category.
#define VELMORA_HTTP_PLAIN_ERROR(Name, text, kind)       \
  struct Name {                                          \
    std::string message() const { return text; }         \
    Debug debug() const { return Debug::tuple(#Name); }  \
    Category category() const { return Category::kind; } \
  }

struct GetRequest {
  std::string url;
  std::string client_error;  // the HTTP client's description of the failure
  // The status the server answered instead of the file (404, a 5xx); 0 when it was not reached.
  long status = 0;
  std::string message() const { return "GET request failed to " + url + ":\n" + client_error; }
  Debug debug() const {
    return Debug::tuple("GetRequest", {Debug::text(url), Debug::text(client_error)});
  }
  Category category() const { return status != 0 ? Category::NotHere : Category::Network; }
};
struct ParseJson {
  std::string description;
  std::string message() const { return "Failed to parse JSON:\n" + description; }
  Debug debug() const { return Debug::tuple("ParseJson", {Debug::text(description)}); }
  Category category() const { return Category::Damaged; }
};
VELMORA_HTTP_PLAIN_ERROR(UnexpectedBodyType, "Unexpected body JSON type.", Damaged);
VELMORA_HTTP_PLAIN_ERROR(NoDataKey, "No data key in response JSON.", Damaged);
VELMORA_HTTP_PLAIN_ERROR(UnexpectedDataType, "Unexpected data type", Damaged);
VELMORA_HTTP_PLAIN_ERROR(UnexpectedVersionType, "Unexpected version type", Damaged);
VELMORA_HTTP_PLAIN_ERROR(MissingCreatedAtKey, "Missing created_at key", Damaged);
struct ParseDateTime {
  support::ParseError error;
  std::string message() const {
    return "Failed to parse created_at value as an RFC3339 date/time:\n" +
           std::string(support::describe(error));
  }
  Debug debug() const {
    return Debug::tuple("ParseDateTime", {Debug::raw(std::string(support::name_of(error)))});
  }
  Category category() const { return Category::Damaged; }
};
VELMORA_HTTP_PLAIN_ERROR(UnexpectedCreatedAtType, "Created at value is not a String", Damaged);
VELMORA_HTTP_PLAIN_ERROR(MissingTagKey, "Missing tag key", Damaged);
VELMORA_HTTP_PLAIN_ERROR(UnexpectedTagType, "Tag value is not a string", Damaged);
VELMORA_HTTP_PLAIN_ERROR(ControlInTag, "Tag value holds a control character", Damaged);
VELMORA_HTTP_PLAIN_ERROR(EmptyVersionList, "No updates available", NotHere);
struct ReadBody {
  platform::IoError error;
  std::string message() const { return "Failed to read request body:\n" + error.message(); }
  Debug debug() const { return Debug::tuple("ReadBody", {error.debug()}); }
  Category category() const { return Category::Network; }
};

/// The body refused by what it goes to (a sink or a download's watch): why, what that leaves to
/// try, and the URL and status answered instead of the file (0: none). The one that set up the
/// download tells it in its own words.
struct RefusedBody {
  std::string reason;
  Category kind = Category::Refused;
  std::string url;
  long status = 0;
  std::string message() const { return "Request body refused:\n" + reason; }
  Debug debug() const { return Debug::tuple("RefusedBody", {Debug::text(reason)}); }
  Category category() const { return kind; }
};
/// The file that a body goes to could not be made (`making`) or written.
struct StoreBody {
  platform::IoError error;
  bool making = false;
  std::string message() const { return "Failed to store request body:\n" + error.message(); }
  Debug debug() const { return Debug::tuple("StoreBody", {error.debug()}); }
  Category category() const { return Category::Disk; }
};

#undef VELMORA_HTTP_PLAIN_ERROR
}  // namespace error

/// Every way in which the version query and the package download can fail, and why a sink or
/// a watch ended a download.
struct Error {
  std::variant<error::GetRequest, error::ParseJson, error::UnexpectedBodyType, error::NoDataKey,
               error::UnexpectedDataType, error::UnexpectedVersionType, error::MissingCreatedAtKey,
               error::ParseDateTime, error::UnexpectedCreatedAtType, error::MissingTagKey,
               error::UnexpectedTagType, error::EmptyVersionList, error::ReadBody,
               error::ControlInTag, error::RefusedBody, error::StoreBody>
      value;

  std::string message() const { return support::message_of(value); }
  support::Debug debug() const { return support::debug_of(value); }
  /// What the failure leaves to try: another source for `Network` and `NotHere`.
  support::ErrorCategory category() const { return support::category_of(value); }
};

}  // namespace velmora::logic::http
