/*
 * Builds a Windows command line from a program path and its arguments. windows_command_line
 * refuses what cannot be expressed, then lets append_windows_argument add each argument; an error
 * returns no partial line.
 */
#include "platform/command_line.h"

namespace velmora::platform {

void append_windows_argument(std::string& out, std::string_view arg) {
  // Without quotes an empty argument would vanish from the line.
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are copied as they come and counted in case a quote follows: `a\"b` becomes
    // `a\\\"b`.
    if (c == '\\') {
      ++backslashes;
    } else {
      // A quote is escaped, and the backslashes right before it are doubled.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  // `C:\my dir\` becomes `"C:\my dir\\"`.
  if (quote) {
    // The closing quote must not be escaped by a trailing run of backslashes.
    out.append(backslashes, '\\');
    out += '"';
  }
}

std::expected<std::string, IoError> windows_command_line(std::string_view program,
                                                         std::span<const std::string> arguments) {
  auto nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (nul(program)) {
    return std::unexpected(
        IoError::custom(platform::ErrorKind::InvalidInput, "nul byte found in provided data"));
  }
  // The program is not escaped, so a quote inside would end it early.
  if (program.find('"') != std::string_view::npos) {
    return std::unexpected(
        IoError::custom(platform::ErrorKind::InvalidInput, "program path has an embedded quote"));
  }
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& arg : arguments) {
    if (nul(arg)) {
      return std::unexpected(
          IoError::custom(platform::ErrorKind::InvalidInput, "nul byte found in provided data"));
    }
    line += ' ';
    append_windows_argument(line, arg);
  }
  return line;
}

}  // namespace velmora::platform
