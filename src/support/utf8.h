#pragma once

#include <string>
#include <string_view>

namespace velmora::support {

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
/// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
/// The code points of `text`, each ill-formed UTF-8 sequence read as U+FFFD (as `lossy_utf8`).
std::u32string code_points(std::string_view text);
/// Appends the UTF-8 form of `code`, a Unicode scalar value (not a surrogate).
void append_utf8(std::string& out, char32_t code);

}  // namespace velmora::support
