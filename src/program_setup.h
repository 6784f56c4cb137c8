#pragma once

// What the program hands to every update it runs: defined once for the program and once for each
// variant of it that the tests build.

#include "update/install.h"

namespace velmora {

/// The release key and observers of this build of the program.
logic::Setup program_setup();

}  // namespace velmora
