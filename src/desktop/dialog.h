#pragma once

// The modal error dialog.

#include <expected>
#include <string_view>

#include "platform/io_error.h"

namespace velmora::desktop {

/// Shows `message` in a modal error dialog titled `caption` with one OK button and no owner
/// window, and returns when it is closed. Windows: MessageBoxW (MB_ICONERROR | MB_OK). Linux:
/// SDL's simple message box with the error flag; when there is no display (neither DISPLAY nor
/// WAYLAND_DISPLAY set, or SDL's video cannot start) `message` and a line break go to standard
/// error instead and the dialog counts as shown. Returns the failure when the dialog cannot be
/// shown for another reason.
std::expected<void, platform::IoError> show_error_dialog(std::string_view caption,
                                                         std::string_view message);

}  // namespace velmora::desktop
