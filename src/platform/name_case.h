#pragma once

// Names as Windows' file systems compare them: ordinal and without regard to case, for letters
// of every script. The unpack asks it which entries reach one file there, on every platform, so
// that a package takes the same way on Linux as on Windows.

#include <string>
#include <string_view>

namespace velmora::platform {

/// `name` (UTF-8; an ill-formed sequence reads as U+FFFD, as `support::path_from_utf8` reads it)
/// with each UTF-16 unit in its upper case, as NTFS compares names: two names give the same text
/// exactly when Windows takes them for one file. The mapping is the system's own: on Windows the
/// invariant locale's (`LCMapStringEx`), elsewhere that of the "C.UTF-8" locale (`towupper_l`),
/// or of ASCII letters only where that locale is missing. A character outside the Basic
/// Multilingual Plane (two UTF-16 units) keeps its case, as on NTFS.
std::string fold_name_case(std::string_view name);

}  // namespace velmora::platform
