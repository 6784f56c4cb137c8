#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "logic/config/error.h"
#include "logic/http/error.h"
#include "platform/io_error.h"
#include "support/datetime.h"
#include "support/debug.h"

namespace velmora::logic {

namespace error {
struct Config {
  config::Error error;
};
struct ParseDateTime {
  support::ParseError error;
};
struct Http {
  http::Error error;
};
struct CreateZip {
  platform::IoError error;
};
struct ReadZip {
  std::filesystem::path path;
  platform::IoError error;
};
struct WriteZip {
  platform::IoError error;
};
struct WriteUpdateInfo {
  platform::IoError error;
};
struct Unzip {
  platform::IoError error;
};
struct Launch {
  std::filesystem::path path;
  platform::IoError error;
};
}  // namespace error

/// The update logic's one error type. Errors of logic::config and logic::http convert into it
/// implicitly, wrapped whole.
struct Error {
  using Value = std::variant<error::Config, error::ParseDateTime, error::Http, error::CreateZip,
                             error::ReadZip, error::WriteZip, error::WriteUpdateInfo,
                             error::Unzip, error::Launch>;
  Value value;

  Error(Value v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  Error(V&& v) : value(std::forward<V>(v)) {}  // NOLINT
  Error(config::Error e) : value(error::Config{std::move(e)}) {}  // NOLINT
  Error(http::Error e) : value(error::Http{std::move(e)}) {}      // NOLINT

  /// The text shown in the error dialog.
  std::string message() const;
  /// The detailed form: variant name and carried values.
  support::Debug debug() const;
};

/// A path as text for messages, with anything that is not valid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace velmora::logic
