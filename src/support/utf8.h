#pragma once

#include <string>
#include <string_view>

namespace velmora::support {

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
/// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace velmora::support
