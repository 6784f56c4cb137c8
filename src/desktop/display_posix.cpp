/*
 * Reads the environment afresh on each call; a variable set to an empty string counts the same as
 * one not set.
 */
#include <cstdlib>

#include "desktop/display.h"

namespace velmora::desktop {

bool display_configured() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool follows_monitor_dpi() {
  return false;
}

}  // namespace velmora::desktop
