#pragma once

#include <expected>
#include <span>
#include <string>

#include "core/mode.h"

namespace velmora::app {

/// The parsed command line.
struct Arguments {
  std::string program;
  core::Mode mode;

  /// Parses the argument list (program name first) strictly by position. On a malformed command
  /// line returns the fatal message ("Unrecognized argument.", "Missing channel argument.", ...).
  static std::expected<Arguments, std::string> parse(std::span<const std::string> arguments);

  /// As `parse`, but a malformed command line ends the program: the message goes to standard
  /// error and the exit status is 101.
  static Arguments from_iter(std::span<const std::string> arguments);
};

}  // namespace velmora::app
