#pragma once

#include <expected>
#include <filesystem>

#include "logic/error.h"

namespace velmora::logic {

/// Starts the installed updater at `path` with this process's arguments (program name dropped),
/// unchanged and in order, detached. Returns the Launch error with `path` and the
/// operating-system error when the start fails; never waits for the child.
std::expected<void, Error> launch_updater(const std::filesystem::path& path);

}  // namespace velmora::logic
