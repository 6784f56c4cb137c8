#pragma once

#include <string_view>

namespace velmora::support {

/// Exit status of every fatal error.
inline constexpr int kFatalExitStatus = 101;

/// Writes `message` and a line break to standard error and to the run's log, and ends the process
/// with status 101. Never returns; shows no dialog.
[[noreturn]] void fatal(std::string_view message);

}  // namespace velmora::support
