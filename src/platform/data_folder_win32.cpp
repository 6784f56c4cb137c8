#include "platform/data_folder.h"
#include "platform/win32.h"

namespace velmora::platform {

std::optional<std::filesystem::path> roaming_data_dir() {
  win32::CoTaskMemory<wchar_t> folder;
  // No flags, no access token: the calling user's folder. The string is freed even on failure.
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, folder.out())) ||
      folder.get() == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(folder.get());
}

}  // namespace velmora::platform
