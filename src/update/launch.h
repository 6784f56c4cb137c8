#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/application.h"
#include "error/error.h"

namespace velmora::logic {

/// Starts the installed updater at `path` with `arguments` (this process's arguments without the
/// program name), unchanged and in order, detached. Returns the Launch error with `path` and the
/// operating-system error when the start fails; never waits for the child.
std::expected<void, Error> launch_updater(const std::filesystem::path& path,
                                          std::span<const std::string> arguments);

/// Prints "Launching client...", sets the state Launching (kept if the start fails) and starts
/// the client executable detached, with no arguments, in this process's working directory and
/// environment. Returns the Launch error with the client's path and the operating-system error
/// when the start fails; never waits for the client.
std::expected<void, Error> launch_client(core::Application& app);

}  // namespace velmora::logic
