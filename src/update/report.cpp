#include "update/report.h"

#include "platform/dialog.h"
#include "platform/display.h"
#include "support/log.h"

namespace velmora::logic {

std::expected<void, platform::IoError> show_error(const Error& error) {
  // What the player reads in the dialog, for support: standard error (which the log copies)
  // carries it only when there is no dialog.
  if (platform::display_configured()) support::log::note("Error shown: " + error.message());
  return platform::show_error_dialog(kDialogCaption, error.message());
}

std::string dialog_failure_text(const platform::IoError& failure, const Error& error) {
  return "Failed to show error dialog:\n" + failure.debug().pretty() + "\nOriginal error:\n" +
         error.debug().pretty();
}

}  // namespace velmora::logic
