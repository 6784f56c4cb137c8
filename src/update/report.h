#pragma once

#include <expected>

#include "error/error.h"
#include "platform/io_error.h"

namespace velmora::logic {

/// The caption of the error dialog.
inline constexpr std::string_view kDialogCaption = "Velmora Updater";

/// Shows the error's message in the error dialog (caption "Velmora Updater", error icon, one OK
/// button) and returns when the user has closed it; without a display the message goes to
/// standard error instead. With a display the message is noted in the log ("Error shown: ").
/// Returns the dialog's failure when it cannot be shown.
std::expected<void, platform::IoError> show_error(const Error& error);

/// The text reported on standard error when the dialog failed: "Failed to show error dialog:\n",
/// the failure's detailed form, "\nOriginal error:\n" and the error's detailed form.
std::string dialog_failure_text(const platform::IoError& failure, const Error& error);

}  // namespace velmora::logic
