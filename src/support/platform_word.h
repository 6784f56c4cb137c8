#pragma once

// The word that names this program's platform in package names and release comments.

#include <string_view>

namespace velmora::support {

#ifdef _WIN32
inline constexpr std::string_view kPlatformWord = "windows";
#else
inline constexpr std::string_view kPlatformWord = "linux";
#endif

}  // namespace velmora::support
