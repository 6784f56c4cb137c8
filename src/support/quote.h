#pragma once

#include <string>
#include <string_view>

namespace velmora::support {

/// The quoted form of a text as the diagnostic lines and detailed error forms show it: enclosed in
/// double quotes, each backslash doubled and each double quote preceded by a backslash. Control
/// characters are written as escapes (\n, \r, \t, \0, \u{1b}); other characters, non-ASCII ones
/// included, stand as they are.
std::string quoted(std::string_view text);

}  // namespace velmora::support
