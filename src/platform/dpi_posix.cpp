#include "platform/dpi.h"

namespace velmora::platform {

// Only Windows scales the windows of a program that has not declared itself DPI-aware.
void declare_dpi_awareness() {}

}  // namespace velmora::platform
