#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>

#include "core/application.h"
#include "error/error.h"
#include "record/update_info.h"
#include "update/install.h"

namespace velmora::logic {

/// Shows the failure that ended the update to the player and returns once it has been seen (the
/// program's: the error dialog). Called on the blocking pool, never on the task pool.
using Report = std::function<void(const Error&)>;

/// The update task. Waits until the window has set Ready, runs `install` with `setup`, hands a
/// failure to `report` (after noting its detailed form in the log), pauses 250 ms and sets the
/// close flag (exit status 1 after a failure). Never fails.
asio::awaitable<void> run(std::shared_ptr<core::Application> app, Setup setup, Report report);

/// The work of the update task, for `run_with`.
using InstallFn =
    std::function<asio::awaitable<std::expected<void, Error>>(std::shared_ptr<core::Application>)>;

/// `run` with `work` in place of `install`; an exception that escapes `work` is reported as the
/// `Internal` error.
asio::awaitable<void> run_with(std::shared_ptr<core::Application> app, const InstallFn& work,
                               const Report& report);

/// Loads the update-info file and runs the install of the command line's mode.
asio::awaitable<std::expected<void, Error>> install(std::shared_ptr<core::Application> app,
                                                    const Setup& setup);

/// The default run: asks for the newest release and either starts the current client or
/// installs that release into the release channel.
asio::awaitable<std::expected<void, Error>> install_default(std::shared_ptr<core::Application> app,
                                                            config::UpdateInfo update_info,
                                                            const Setup& setup);

}  // namespace velmora::logic
