/*
 * Shows the modal error dialog through MessageBoxW, after widening both texts.
 */
#include <string>

#include "platform/dialog.h"
#include "platform/win32.h"

namespace velmora::platform {

std::expected<void, IoError> show_error_dialog(std::string_view caption, std::string_view message) {
  const std::wstring text = win32::widen(message);
  const std::wstring title = win32::widen(caption);
  // MessageBoxW returns 0 on failure; the error is read at once, before another call can change
  // it.
  if (::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_ICONERROR | MB_OK) == 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace velmora::platform
