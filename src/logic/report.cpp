/*
 * Passes an error's message to the platform's dialog and, for when that fails, builds one text
 * that holds both failures in detail.
 */
#include "logic/report.h"

#include "platform/dialog.h"

namespace velmora::logic {

std::expected<void, platform::IoError> show_error(const Error& error) {
  return platform::show_error_dialog(kDialogCaption, error.message());
}

std::string dialog_failure_text(const platform::IoError& failure, const Error& error) {
  return "Failed to show error dialog:\n" + failure.debug().pretty() + "\nOriginal error:\n" +
         error.debug().pretty();
}

}  // namespace velmora::logic
