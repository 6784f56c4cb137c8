#include <SDL2/SDL.h>
#include <X11/Xlib.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "desktop/dialog.h"
#include "desktop/display.h"
#include "platform/console.h"
#include "platform/text_wrap.h"

namespace velmora::desktop {

namespace {

// The font that SDL's X11 message box draws its text with, and how much of the screen's width
// its lines may take: the box adds its margins and is centred on the screen.
constexpr const char* kBoxFont = "-*-*-medium-r-normal--*-120-*-*-*-*-*-*";
constexpr int kBoxMargins = 64;

// `message` broken into lines that keep SDL's X11 message box on the screen (which it does not
// do itself: each line is one line of the box, however wide). Measured as the box measures its
// text, with a font set of the same pattern in the environment's locale; unchanged when there is
// no X display to ask (Wayland) or no such font.
std::string fit_to_screen(const std::string& message) {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display) return message;
  const int limit =
      DisplayWidth(display.get(), DefaultScreen(display.get())) * 9 / 10 - kBoxMargins;
  // The box sets the environment's locale while it is open: its text is measured in it.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "");
  char** missing = nullptr;
  int missing_count = 0;
  XFontSet fonts = XCreateFontSet(display.get(), kBoxFont, &missing, &missing_count, nullptr);
  if (missing != nullptr) XFreeStringList(missing);
  std::string wrapped = message;
  if (fonts != nullptr && limit > 0) {
    wrapped = platform::wrap_to_width(message, limit, [fonts](std::string_view line) {
      XRectangle ink{};
      XRectangle logical{};
      Xutf8TextExtents(fonts, line.data(), static_cast<int>(line.size()), &ink, &logical);
      return static_cast<int>(logical.width);
    });
  }
  if (fonts != nullptr) XFreeFontSet(display.get(), fonts);
  std::setlocale(LC_ALL, previous.c_str());
  return wrapped;
}

}  // namespace

std::expected<void, platform::IoError> show_error_dialog(std::string_view caption,
                                                         std::string_view message) {
  // SDL keeps data per thread (its error text); a thread that SDL did not start must free it.
  struct ThreadData {
    ~ThreadData() { SDL_TLSCleanup(); }
  } thread_data;
  const std::string caption_text(caption);
  const std::string message_text(message);
  auto to_stderr = [&] { platform::write_stderr(message_text + "\n"); };
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!display_configured()) {
    to_stderr();
    return {};
  }
  const std::string shown =
      x11 != nullptr && x11[0] != '\0' ? fit_to_screen(message_text) : message_text;
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption_text.c_str(), shown.c_str(),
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
  return std::unexpected(platform::IoError::custom(platform::ErrorKind::Other, failure));
}

}  // namespace velmora::desktop
