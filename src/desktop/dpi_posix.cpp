#include "desktop/dpi.h"

namespace velmora::desktop {

// Only Windows scales the windows of a program that has not declared itself DPI-aware.
void declare_dpi_awareness() {}

}  // namespace velmora::desktop
