#pragma once

// This process's arguments, and starting another program.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/io_error.h"

namespace velmora::platform {

/// The process's argument list, program name first, as UTF-8, read afresh from the system on
/// every call: on Windows split from GetCommandLineW(), on Linux from /proc/self/cmdline. An
/// argument that is not valid Unicode ends the program with a fatal error.
std::vector<std::string> process_arguments();

/// Starts `program` (an absolute path, no PATH search) with `arguments`, detached: the child
/// inherits this process's environment, current directory and standard streams, is never waited
/// for, and its handles are closed at once. Returns the operating-system error of a failed start;
/// an argument holding a NUL character fails with an InvalidInput error.
std::expected<void, IoError> spawn_detached(const std::filesystem::path& program,
                                            std::span<const std::string> arguments);

}  // namespace velmora::platform
