#pragma once

#include <string_view>

namespace velmora::support {

/// Compares two Windows paths component by component, looking nothing up on disk. `\` and `/`
/// separate (only `\` after a verbatim `\\?\` prefix); repeated and trailing separators and `.`
/// components are skipped, except a `.` at the very start of a relative path; `..` stays; drive
/// letters compare without regard to case; every other name compares exactly.
bool windows_paths_equal(std::string_view a, std::string_view b);

/// The same for POSIX paths: `/` separates; repeated and trailing separators and `.` components
/// are skipped except a leading `.`; `..` stays; names compare exactly.
bool posix_paths_equal(std::string_view a, std::string_view b);

/// The comparison of the platform the program runs on.
inline bool native_paths_equal(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return windows_paths_equal(a, b);
#else
  return posix_paths_equal(a, b);
#endif
}

}  // namespace velmora::support
