#pragma once

// Where the user's application data lives.

#include <filesystem>
#include <optional>

namespace velmora::platform {

/// The user's roaming application-data folder, looked up afresh on every call: on Windows
/// FOLDERID_RoamingAppData; on Linux $XDG_DATA_HOME when it is an absolute path, else
/// $HOME/.local/share when $HOME is an absolute path. None when it cannot be found.
std::optional<std::filesystem::path> roaming_data_dir();

}  // namespace velmora::platform
