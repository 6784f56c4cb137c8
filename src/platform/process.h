#pragma once

// This process's arguments, and starting another program.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/io_error.h"

namespace velmora::platform {

/// The process's argument list, program name first, as UTF-8: on Linux `argv` as `main` received
/// it, on Windows split from GetCommandLineW() (`argc` and `argv`, which Windows gives in the ANSI
/// code page, are not used). The program name is converted with anything that is not valid text
/// replaced by U+FFFD; any other argument that is not valid Unicode ends the program with a fatal
/// error.
std::vector<std::string> process_arguments(int argc, char** argv);

#ifdef _WIN32
/// As above, on Windows, where the command line is the process's own.
std::vector<std::string> process_arguments();
#endif

/// Makes writes to a closed standard stream fail (EPIPE, skipped by the console writers) instead
/// of ending the process with SIGPIPE. Called first thing in `main`.
void ignore_broken_pipes();

/// Starts `program` (an absolute path, no PATH search) with `arguments`, detached: the child
/// inherits this process's environment, current directory and standard streams and nothing else
/// (no other descriptor or handle; SIGPIPE back at its default action), is never waited for, and
/// its handles are closed at once. Returns the operating-system error of a failed start;
/// an argument holding a NUL character fails with an InvalidInput error.
std::expected<void, IoError> spawn_detached(const std::filesystem::path& program,
                                            std::span<const std::string> arguments);

}  // namespace velmora::platform
