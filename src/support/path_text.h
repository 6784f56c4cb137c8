#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::support {

/// The path named by UTF-8 text. (On Windows a narrow string given to std::filesystem::path is
/// read in the ANSI code page, so every UTF-8 text goes through here.)
std::filesystem::path path_from_utf8(std::string_view text);

/// The path as UTF-8 text; anything that cannot be converted is replaced by U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace velmora::support
