#pragma once

// The commands of velmora-publish that have a file of their own: each takes the command line
// after the command word and returns the exit status, or throws `Failure` or `Usage`.

#include "command_line.h"

namespace velmora::publish {

/// Packs a client folder as a release, signs it and lists it (add_command.cpp).
int add(const Options& options);

/// Publishes the key list signed by the root key (keys_command.cpp).
int keys(const Options& options);

}  // namespace velmora::publish
