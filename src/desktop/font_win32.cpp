/*
 * Builds the path from WINDIR alone; an unset or empty variable gives an empty string.
 */
#include <cstdlib>

#include "desktop/font.h"

namespace velmora::desktop {

std::string ui_font_file() {
  const char* windows = std::getenv("WINDIR");
  if (windows == nullptr || *windows == '\0') return {};
  return std::string(windows) + "\\Fonts\\segoeui.ttf";
}

}  // namespace velmora::desktop
