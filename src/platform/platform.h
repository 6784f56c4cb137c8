#pragma once

// The thin operating-system layer. Each facility has a POSIX and a Win32 implementation
// (`*_posix.cpp`, `*_win32.cpp`); everything above this folder is portable. Texts are UTF-8.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace velmora::platform {

/// The user's roaming application-data folder, looked up afresh on every call: on Windows
/// FOLDERID_RoamingAppData; on Linux $XDG_DATA_HOME when it is an absolute path, else
/// $HOME/.local/share. None when it cannot be found.
std::optional<std::filesystem::path> roaming_data_dir();

/// The process's argument list, program name first, as UTF-8, read afresh from the system on
/// every call: on Windows split from GetCommandLineW(), on Linux from /proc/self/cmdline. An
/// argument that is not valid Unicode ends the program with a fatal error.
std::vector<std::string> process_arguments();

/// Writes to standard output and flushes; a missing or closed standard output is silently skipped.
void write_stdout(std::string_view text);
/// Writes to standard error and flushes; failures are ignored.
void write_stderr(std::string_view text);

/// Opens `path` for reading as an existing regular file (sharing read, write and delete on
/// Windows) and closes it again. False for a missing file, a folder, or any failure to open.
bool can_open_regular_file(const std::filesystem::path& path);

/// Starts `program` (an absolute path, no PATH search) with `arguments`, detached: the child
/// inherits this process's environment, current directory and standard streams, is never waited
/// for, and its handles are closed at once. Returns the operating-system error of a failed start;
/// an argument holding a NUL character fails with an InvalidInput error.
std::expected<void, IoError> spawn_detached(const std::filesystem::path& program,
                                            std::span<const std::string> arguments);

}  // namespace velmora::platform
