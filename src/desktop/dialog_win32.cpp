/*
 * Widens both texts and waits in MessageBoxW until the box is closed; its return value of 0 means
 * failure, which is passed on as the last OS error.
 */
#include <string>

#include "desktop/dialog.h"
#include "platform/win32.h"

namespace velmora::desktop {

std::expected<void, platform::IoError> show_error_dialog(std::string_view caption,
                                                         std::string_view message) {
  const std::wstring text = platform::win32::widen(message);
  const std::wstring title = platform::win32::widen(caption);
  if (::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_ICONERROR | MB_OK) == 0) {
    return std::unexpected(platform::IoError::last_os_error());
  }
  return {};
}

}  // namespace velmora::desktop
