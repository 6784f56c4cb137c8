#pragma once

// The text that programs draw on an X display, read from the X server with its RECORD extension
// (kept apart from the tests: Xlib's macros clash with GoogleTest's names).

#include <memory>
#include <string>
#include <vector>

namespace velmora::e2e {

/// Records every string drawn with the core text requests (PolyText8/16, ImageText8/16) on the
/// display, from construction to destruction.
class DrawnText {
 public:
  /// Starts recording on `display` ("" when it cannot: see `recording`).
  explicit DrawnText(const std::string& display);
  ~DrawnText();
  DrawnText(const DrawnText&) = delete;
  DrawnText& operator=(const DrawnText&) = delete;

  bool recording() const;
  /// The lines of text drawn so far by the program that made `window` (an X window id), top to
  /// bottom: the strings drawn at one height, left to right.
  std::vector<std::string> by_owner_of(unsigned long window) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::e2e
