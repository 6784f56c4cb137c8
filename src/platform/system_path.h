#pragma once

// The one conversion of a path into the form that the system's file calls take. Every call of
// the platform layer that names a file or folder passes its path through `system_path`, and so
// does every standard-library file-system call above it that runs on the player's paths.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform {

/// `path` as the system's file calls take it. Windows: the absolute extended-length form
/// (`\\?\C:\...`, `\\?\UNC\server\share\...`; relative paths, `/`, `.` and `..` resolved as the
/// system resolves them), with which no call stops at 260 characters; a path already in that
/// form, or a device path, stays as it is. POSIX: `path` unchanged. For the calls only: paths
/// shown to the player, logged or compared are the ones before the conversion.
std::filesystem::path system_path(const std::filesystem::path& path);

/// The extended-length form of `full`, a full Windows path as GetFullPathNameW gives it (absolute,
/// backslashes only, nothing left to resolve): `C:\x` becomes `\\?\C:\x` and `\\server\share\x`
/// becomes `\\?\UNC\server\share\x`. A path already in the extended form (`\\?\`), an NT path
/// (`\??\`), a device path (`\\.\`) and anything that is not a full path stay as they are. Pure
/// text, so that it is the same and tested on every system.
std::wstring extended_length_form(std::wstring_view full);

}  // namespace velmora::platform
