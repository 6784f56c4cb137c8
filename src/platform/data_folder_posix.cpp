#include <cstdlib>

#include "platform/data_folder.h"

namespace velmora::platform {

std::optional<std::filesystem::path> roaming_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  // A relative HOME would make every data path relative to the current folder: as good as none.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace velmora::platform
