#include <SDL2/SDL.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/dialog.h"
#include "platform/display.h"

namespace velmora::platform {

std::expected<void, IoError> show_error_dialog(std::string_view caption, std::string_view message) {
  // SDL keeps data per thread (its error text); a thread that SDL did not start must free it.
  struct ThreadData {
    ~ThreadData() { SDL_TLSCleanup(); }
  } thread_data;
  const std::string caption_text(caption);
  const std::string message_text(message);
  auto to_stderr = [&] { write_stderr(message_text + "\n"); };
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!display_configured()) {
    to_stderr();
    return {};
  }
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption_text.c_str(), message_text.c_str(),
                               nullptr) == 0) {
    return {};
  }
  std::string failure = SDL_GetError();
  // The box could not be shown. When no video driver for the named displays can start either,
  // there is no usable display: the same as no display at all. (SDL's own fallbacks, such as its
  // off-screen driver, do not count.) A running window means a display exists.
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
    bool display_usable = false;
    for (auto [variable, driver] : {std::pair{x11, "x11"}, std::pair{wayland, "wayland"}}) {
      if (display_usable || variable == nullptr || variable[0] == '\0') continue;
      if (SDL_VideoInit(driver) == 0) {
        display_usable = true;
        SDL_VideoQuit();
      }
    }
    if (!display_usable) {
      to_stderr();
      return {};
    }
  }
  return std::unexpected(IoError::custom(ErrorKind::Other, failure));
}

}  // namespace velmora::platform
