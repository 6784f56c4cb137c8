/*
 * Joins WINDIR and a fixed relative path as text: C:\Windows gives C:\Windows\Fonts\segoeui.ttf.
 */
#include <cstdlib>

#include "platform/font.h"

namespace velmora::platform {

std::string ui_font_file() {
  const char* windows = std::getenv("WINDIR");
  if (windows == nullptr || *windows == '\0') return {};
  return std::string(windows) + "\\Fonts\\segoeui.ttf";
}

}  // namespace velmora::platform
