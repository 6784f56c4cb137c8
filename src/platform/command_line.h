#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace velmora::platform {

/// The Windows command line that starts `program` with `arguments`: the program in double quotes,
/// then each argument after one space, written so that the CommandLineToArgvW rules give it back
/// unchanged. An argument (or program) holding a NUL character fails with an InvalidInput error.
/// Portable: used by the Windows layer, tested everywhere.
std::expected<std::string, IoError> windows_command_line(std::string_view program,
                                                         std::span<const std::string> arguments);

/// Appends one argument in the quoted form described above.
void append_windows_argument(std::string& command_line, std::string_view argument);

}  // namespace velmora::platform
