#pragma once

// The failure that ended an update, shown to the player.

#include <expected>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace velmora::desktop {

/// The caption of the error dialog.
inline constexpr std::string_view kDialogCaption = "Velmora Updater";

/// Shows `message` in the error dialog (caption "Velmora Updater", error icon, one OK button)
/// and returns when the user has closed it; without a display the message goes to standard
/// error instead. With a display the message is noted in the log ("Error shown: "). Returns the
/// dialog's failure when it cannot be shown.
std::expected<void, platform::IoError> show_error(std::string_view message);

/// The text reported on standard error when the dialog failed: "Failed to show error dialog:\n",
/// the failure's detailed form, "\nOriginal error:\n" and `detail`, the error's detailed form.
std::string dialog_failure_text(const platform::IoError& failure, std::string_view detail);

/// `show_error(message)`; when the dialog cannot be shown, `dialog_failure_text` and a line
/// break go to standard error. Blocks until the player has closed the dialog: never on the task
/// pool.
void report_failure(std::string_view message, std::string_view detail);

}  // namespace velmora::desktop
