#pragma once

// Standard output and standard error, which a program without a console may lack.

#include <string_view>

namespace velmora::platform {

/// Writes to standard output and flushes; a missing or closed standard output is silently skipped.
/// The text is also recorded in the run's log (support::log), whatever became of the write.
void write_stdout(std::string_view text);
/// Writes to standard error and flushes; failures are ignored. Recorded in the log as well.
void write_stderr(std::string_view text);

}  // namespace velmora::platform
