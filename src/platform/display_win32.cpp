/*
 * Both answers are constants here: neither function asks the system.
 */
#include "platform/display.h"

namespace velmora::platform {

bool display_configured() {
  return true;
}

bool follows_monitor_dpi() {
  return true;
}

}  // namespace velmora::platform
