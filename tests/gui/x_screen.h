#pragma once

// Reading the X server's screen for the window tests (kept apart: Xlib's macros clash with
// GoogleTest's names).

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::gui::testing {

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

/// A window's place on the screen.
struct WindowPlace {
  int x, y, width, height;
  bool viewable;
};

/// The display named by $DISPLAY, opened for the lifetime of the object.
class XScreen {
 public:
  XScreen();
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  /// Whether the display could be opened.
  bool open() const { return display_ != nullptr; }
  /// The default screen's size in pixels.
  int width() const;
  int height() const;
  /// The first window (depth first from the root) whose title is `title`.
  std::optional<WindowPlace> find(const std::string& title);
  /// The screen's pixels in the rectangle, rows top to bottom; empty if they cannot be read.
  std::vector<Rgb> grab(int x, int y, int width, int height);

 private:
  std::optional<WindowPlace> search(unsigned long window, const std::string& title);
  void* display_;
};

}  // namespace velmora::gui::testing
