/*
 * Gives fixed answers on Windows, without asking the system.
 */
#include "desktop/display.h"

namespace velmora::desktop {

bool display_configured() {
  return true;
}

bool follows_monitor_dpi() {
  return true;
}

}  // namespace velmora::desktop
