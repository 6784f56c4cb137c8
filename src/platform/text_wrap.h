#pragma once

// Lines of text broken to fit a width, for a dialog that does not break them itself.

#include <functional>
#include <string>
#include <string_view>

namespace velmora::platform {

/// `text` with line breaks added so that no line is wider than `limit` as `width` measures a
/// line's UTF-8 text: each line is broken at the last space that fits (the space dropped), and a
/// word wider than `limit` on its own at the last character that fits (never inside a UTF-8
/// sequence; at least one character a line). Lines that fit, and the line breaks already there,
/// stay as they are.
std::string wrap_to_width(std::string_view text, int limit,
                          const std::function<int(std::string_view)>& width);

}  // namespace velmora::platform
