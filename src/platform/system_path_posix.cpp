#include "platform/system_path.h"

namespace velmora::platform {

std::filesystem::path system_path(const std::filesystem::path& path) {
  // POSIX calls take any length that the file system holds.
  return path;
}

}  // namespace velmora::platform
