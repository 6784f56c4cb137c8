#pragma once

#include <string>
#include <variant>

#include "platform/io_error.h"
#include "support/datetime.h"
#include "support/debug.h"

namespace velmora::logic::http {

namespace error {
struct GetRequest {
  std::string url;
  std::string client_error;  // the HTTP client's description of the failure
};
struct ParseJson {
  std::string description;
};
struct UnexpectedBodyType {};
struct NoDataKey {};
struct UnexpectedDataType {};
struct UnexpectedVersionType {};
struct MissingCreatedAtKey {};
struct ParseDateTime {
  support::ParseError error;
};
struct UnexpectedCreatedAtType {};
struct MissingTagKey {};
struct UnexpectedTagType {};
struct EmptyVersionList {};
struct ReadBody {
  platform::IoError error;
};
}  // namespace error

/// Every way in which the version query and the package download can fail.
struct Error {
  std::variant<error::GetRequest, error::ParseJson, error::UnexpectedBodyType, error::NoDataKey,
               error::UnexpectedDataType, error::UnexpectedVersionType,
               error::MissingCreatedAtKey, error::ParseDateTime, error::UnexpectedCreatedAtType,
               error::MissingTagKey, error::UnexpectedTagType, error::EmptyVersionList,
               error::ReadBody>
      value;

  std::string message() const;
  support::Debug debug() const;
};

}  // namespace velmora::logic::http
