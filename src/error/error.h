#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "platform/io_error.h"
#include "record/record_error.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/error_variant.h"
#include "transport/transport_error.h"

namespace velmora::logic {

using Category = support::ErrorCategory;

namespace error {
using support::Debug;

/// A path as text for messages, with anything that is not valid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

/// A failure of the operating system or a library, named and worded by the step that met it.
#define VELMORA_IO_STEP_ERROR(Name, text)                                \
  struct Name {                                                          \
    platform::IoError error;                                             \
    std::string message() const { return text ":\n" + error.message(); } \
    Debug debug() const { return Debug::tuple(#Name, {error.debug()}); } \
    Category category() const { return Category::Disk; }                 \
  }

struct Config {
  config::Error error;
  std::string message() const { return "Config error:\n" + error.message(); }
  Debug debug() const { return Debug::tuple("Config", {error.debug()}); }
  Category category() const { return error.category(); }
};
struct ParseDateTime {
  support::ParseError error;
  std::string message() const {
    return "Failed to parse DateTime from created_at argument:\n" +
           std::string(support::describe(error));
  }
  Debug debug() const {
    return Debug::tuple("ParseDateTime", {Debug::raw(std::string(support::name_of(error)))});
  }
  Category category() const { return Category::Internal; }
};
struct Http {
  http::Error error;
  std::string message() const { return "HTTP error:\n" + error.message(); }
  Debug debug() const { return Debug::tuple("Http", {error.debug()}); }
  Category category() const { return error.category(); }
};
VELMORA_IO_STEP_ERROR(CreateZip, "Failed to create zip");
struct ReadZip {
  std::filesystem::path path;
  platform::IoError error;
  std::string message() const {
    return "Failed to read zip " + display_path(path) + ":\n" + error.message();
  }
  Debug debug() const {
    return Debug::tuple("ReadZip", {Debug::text(display_path(path)), error.debug()});
  }
  Category category() const { return Category::Disk; }
};
VELMORA_IO_STEP_ERROR(WriteZip, "Failed to write zip");
VELMORA_IO_STEP_ERROR(WriteUpdateInfo, "Failed to save update info");
VELMORA_IO_STEP_ERROR(Unzip, "Failed to unzip to client folder");
/// A tag that the update-info file cannot hold exactly, refused before anything is downloaded or
/// written.
struct UnsupportedTag {
  std::string tag;
  std::string message() const {
    return "Unsupported tag \"" + tag + "\": it cannot be recorded in the update info.";
  }
  Debug debug() const { return Debug::tuple("UnsupportedTag", {Debug::text(tag)}); }
  Category category() const { return Category::Internal; }
};
/// A package that this program does not accept as its studio's release: a signature, key list
/// or version list that is missing, malformed, of another key or of another release (`Refused`;
/// `NotHere` when the server answered 404 or a 5xx for it), or a package that does not match its
/// signature or was answered with another status (`Damaged`).
struct Verify {
  explicit Verify(std::string why, Category category = Category::Refused, std::string at = {},
                  long answered = 0)
      : reason(std::move(why)), kind(category), url(std::move(at)), status(answered) {}
  std::string reason;
  Category kind = Category::Refused;
  // The file's URL and the status answered for it, when the server answered one instead of it.
  std::string url;
  long status = 0;
  std::string message() const { return "Failed to verify update:\n" + reason; }
  Debug debug() const { return Debug::tuple("Verify", {Debug::text(reason)}); }
  Category category() const { return kind; }
};
/// A delta that could not rebuild the package (logged; the whole package is fetched instead).
struct Delta {
  std::string reason;
  std::string message() const { return "Delta download not used:\n" + reason; }
  Debug debug() const { return Debug::tuple("Delta", {Debug::text(reason)}); }
  Category category() const { return Category::Damaged; }
};
/// Every mirror of a package failed in a way that may pass: how many were tried, and the last
/// failure.
struct Mirrors {
  std::size_t tried = 0;
  std::string last;  // the last failure's message
  Debug last_debug;
  std::string message() const {
    return "All " + std::to_string(tried) + " package mirrors failed. The last one:\n" + last;
  }
  Category last_category = Category::Network;
  Debug debug() const {
    return Debug::tuple("Mirrors", {Debug::raw(std::to_string(tried)), last_debug});
  }
  Category category() const { return last_category; }
};
/// Whatever escaped the update task other than an error value (an exception).
struct Internal {
  std::string what;
  std::string message() const { return "Internal error:\n" + what; }
  Debug debug() const { return Debug::tuple("Internal", {Debug::text(what)}); }
  Category category() const { return Category::Internal; }
};
struct Launch {
  std::filesystem::path path;
  platform::IoError error;
  std::string message() const { return "Failed to launch child process:\n" + display_path(path); }
  Debug debug() const {
    return Debug::tuple("Launch", {Debug::text(display_path(path)), error.debug()});
  }
  Category category() const { return Category::Disk; }
};

#undef VELMORA_IO_STEP_ERROR
}  // namespace error

/// The update logic's one error type. Errors of logic::config and logic::http convert into it
/// implicitly, wrapped whole, but for the failures with which the update's own sinks and watches
/// end a download: a refused body is the `Verify` it was made from (`refused_body`), a body that
/// could not be stored is `CreateZip` or `WriteZip`.
struct Error {
  using Value = std::variant<error::Config, error::ParseDateTime, error::Http, error::CreateZip,
                             error::ReadZip, error::WriteZip, error::WriteUpdateInfo, error::Unzip,
                             error::UnsupportedTag, error::Verify, error::Delta, error::Mirrors,
                             error::Internal, error::Launch>;
  Value value;

  Error(Value v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  // Never an Error: no alternative of Value is made from one.
  template <class V>  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
  requires std::is_constructible_v<Value, V&&> Error(V&& v)
      : value(std::forward<V>(v)) {}                              // NOLINT
  Error(config::Error e) : value(error::Config{std::move(e)}) {}  // NOLINT
  Error(http::Error e);                                           // NOLINT

  /// The text shown in the error dialog.
  std::string message() const { return support::message_of(value); }
  /// The detailed form: variant name and carried values.
  support::Debug debug() const { return support::debug_of(value); }
  /// What the failure leaves to try (see `support::ErrorCategory`).
  Category category() const { return support::category_of(value); }
};

using error::display_path;

/// `refusal` as the failure with which a download's watch or sink ends the download
/// (`http::error::RefusedBody`, the same reason, category, URL and status); it converts back
/// into `refusal`.
http::Error refused_body(error::Verify refusal);

/// Whether another source of the same files may not fail so: `Network`, `NotHere` and `Refused`
/// (a mirror that is down, lacks the file, or lags behind on keys).
bool passes_elsewhere(Category category);

/// `failure` as told where there are several `sources` of the same files: a server's answer of
/// 404 or a 5xx for a file (`Verify`, `NotHere`) is the server's answer (`Http`, as
/// `http::answered_with`), not a refusal of the file. Unchanged for a single source.
Error among_sources(Error failure, std::size_t sources);

}  // namespace velmora::logic
