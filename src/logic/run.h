#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "core/application.h"
#include "logic/config/update_info.h"
#include "logic/error.h"

namespace velmora::logic {

/// The update task. Waits until the window has set Ready, runs `install`, shows a failure in the
/// error dialog, pauses 250 ms and sets the close flag (exit status 1 after a failure). Never
/// fails.
asio::awaitable<void> run(std::shared_ptr<core::Application> app);

/// Loads the update-info file and runs the install of the command line's mode.
asio::awaitable<std::expected<void, Error>> install(std::shared_ptr<core::Application> app);

/// The default run: asks for the newest release and either starts the current client or
/// installs that release into the release channel.
asio::awaitable<std::expected<void, Error>> install_default(std::shared_ptr<core::Application> app,
                                                            config::UpdateInfo update_info);

}  // namespace velmora::logic
