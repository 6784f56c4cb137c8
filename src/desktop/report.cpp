#include "desktop/report.h"

#include "desktop/dialog.h"
#include "desktop/display.h"
#include "platform/console.h"
#include "support/log.h"

namespace velmora::desktop {

std::expected<void, platform::IoError> show_error(std::string_view message) {
  // What the player reads in the dialog, for support: standard error (which the log copies)
  // carries it only when there is no dialog.
  if (display_configured()) support::log::note("Error shown: " + std::string(message));
  return show_error_dialog(kDialogCaption, message);
}

std::string dialog_failure_text(const platform::IoError& failure, std::string_view detail) {
  return "Failed to show error dialog:\n" + failure.debug().pretty() + "\nOriginal error:\n" +
         std::string(detail);
}

void report_failure(std::string_view message, std::string_view detail) {
  auto shown = show_error(message);
  // Reported on standard error; the program then closes as after any reported failure rather
  // than staying open with nothing left to do.
  if (!shown) platform::write_stderr(dialog_failure_text(shown.error(), detail) + "\n");
}

}  // namespace velmora::desktop
