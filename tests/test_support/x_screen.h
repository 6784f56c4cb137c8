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

/// What a window asked of the window manager.
struct WindowHints {
  long icon_width = 0, icon_height = 0;  // first image of _NET_WM_ICON; 0 without an icon
  bool has_decorations_hint = false;     // _MOTIF_WM_HINTS with its decorations field set
  long decorations = 0;                  // that field: 0 means no title bar and no borders
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;  // WM_NORMAL_HINTS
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
  /// The first window (depth first from the root) whose title is `title` and whose
  /// _NET_WM_PID is `pid`, so that windows of other programs with the same title do not count.
  std::optional<WindowPlace> find(const std::string& title, long pid);
  /// The hints of the window that `find` finds.
  std::optional<WindowHints> hints(const std::string& title, long pid);
  /// Sends the window manager's close request (WM_DELETE_WINDOW) to the window. False if the
  /// window does not exist.
  bool request_close(const std::string& title, long pid);
  /// Minimises and unmaps the window, as a window manager does when it minimises one. False if
  /// the window does not exist.
  bool hide(const std::string& title, long pid);
  /// Maps the window again, above its siblings. False if the window does not exist.
  bool show(const std::string& title, long pid);
  /// Gives the window another size (there is no window manager to refuse it). False if the
  /// window does not exist.
  bool resize(const std::string& title, long pid, int width, int height);
  /// Moves the pointer to (x, y) inside the window. False if the window does not exist.
  bool move_pointer(const std::string& title, long pid, int x, int y);
  /// Puts the window above its siblings, so that the screen shows it whole.
  void raise(const std::string& title, long pid);
  /// The screen's pixels in the rectangle, rows top to bottom; empty if they cannot be read.
  std::vector<Rgb> grab(int x, int y, int width, int height);

 private:
  unsigned long search(unsigned long window, const std::string& title, long pid);
  std::vector<long> longs(unsigned long window, const char* property, long count);
  void* display_;
};

}  // namespace velmora::gui::testing
