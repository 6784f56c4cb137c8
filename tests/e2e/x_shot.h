#pragma once

// A picture of an X display's whole screen, written as PNG (kept apart from the tests: Xlib's
// macros clash with GoogleTest's names).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::e2e {

struct ScreenShot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, three bytes a pixel

  /// The pixel at (x, y) as 0xRRGGBB.
  std::uint32_t at(int x, int y) const;
  /// Writes the picture as an 8-bit RGB PNG file; false when it cannot.
  bool write_png(const std::filesystem::path& path) const;
};

/// The screen of `display` as it is now; none when the display cannot be read.
std::optional<ScreenShot> shoot(const std::string& display);

}  // namespace velmora::e2e
