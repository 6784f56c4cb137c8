/*
 * Builds the path of the Segoe UI font from WINDIR without checking that it exists.
 */
#include <cstdlib>

#include "gui/panel.h"

namespace velmora::gui {

std::string system_ui_font() {
  const char* windows = std::getenv("WINDIR");
  if (windows == nullptr || *windows == '\0') return {};
  return std::string(windows) + "\\Fonts\\segoeui.ttf";
}

}  // namespace velmora::gui
