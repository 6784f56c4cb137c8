#pragma once

#include <expected>
#include <span>
#include <string>
#include <variant>

#include "logic/config/channel.h"

namespace velmora::app {

namespace mode {
/// No arguments: the normal update run.
struct Default {
  bool operator==(const Default&) const = default;
};
/// --remote/-r channel tag created_at url
struct Remote {
  logic::config::Channel channel;
  std::string tag;
  std::string created_at;
  std::string url;
  bool operator==(const Remote&) const = default;
};
/// --local/-l channel tag zip_path
struct Local {
  logic::config::Channel channel;
  std::string tag;
  std::string zip_path;
  bool operator==(const Local&) const = default;
};
}  // namespace mode

/// The run mode chosen on the command line; immutable once built.
using Mode = std::variant<mode::Default, mode::Remote, mode::Local>;

/// The parsed command line.
struct Arguments {
  std::string program;
  Mode mode;

  /// Parses the argument list (program name first) strictly by position. On a malformed command
  /// line returns the fatal message ("Unrecognized argument.", "Missing channel argument.", ...).
  static std::expected<Arguments, std::string> parse(std::span<const std::string> arguments);

  /// As `parse`, but a malformed command line ends the program: the message goes to standard
  /// error and the exit status is 101.
  static Arguments from_iter(std::span<const std::string> arguments);
};

}  // namespace velmora::app
