#pragma once

#include <string>
#include <string_view>

namespace velmora::support {

/// The quoted form of a text as the diagnostic lines and detailed error forms show it: enclosed in
/// double quotes, each backslash doubled and each double quote preceded by a backslash. Control
/// characters are written as escapes (\n, \r, \t, \0, \u{1b}); other characters, non-ASCII ones
/// included, stand as they are.
std::string quoted(std::string_view text);

/// The escape of the control character of code point `code`: \n, \r, \t, \0, else \u{1b}.
std::string control_escape(unsigned code);

}  // namespace velmora::support
