/*
 * Captures the root window of an X display into a packed RGB buffer that can be read pixel by
 * pixel or saved as a PNG. The capture fills the buffer row by row from the top, three bytes per
 * pixel with no row padding, and both readers compute their offsets from that layout and the
 * stored width.
 */
#include "x_shot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <memory>

namespace velmora::e2e {

// Returns 0xRRGGBB. There is no bounds check, so x and y must lie inside the image. With width 4,
// pixel (1, 2) starts at byte (2 * 4 + 1) * 3 = 27.
std::uint32_t ScreenShot::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                        3;
  return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

bool ScreenShot::write_png(const std::filesystem::path& path) const {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back to this setjmp, so a failure in any later png call lands
  // in this cleanup branch and returns false.
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png,
                  rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::optional<ScreenShot> shoot(const std::string& name) {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(name.c_str()),
                                                             &XCloseDisplay);
  if (!display) return std::nullopt;
  const int screen = DefaultScreen(display.get());
  ScreenShot shot;
  shot.width = DisplayWidth(display.get(), screen);
  shot.height = DisplayHeight(display.get(), screen);
  XImage* image = XGetImage(display.get(), RootWindow(display.get(), screen), 0, 0,
                            static_cast<unsigned>(shot.width), static_cast<unsigned>(shot.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  shot.rgb.reserve(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) *
                   3);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // The fixed shifts rely on red in bits 16-23, green in 8-15 and blue in 0-7: 0x336699 is
      // stored as 0x33, 0x66, 0x99.
      shot.rgb.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> 16));
      shot.rgb.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> 8));
      shot.rgb.push_back(static_cast<std::uint8_t>(pixel & image->blue_mask));
    }
  }
  // Frees the pixel data along with the struct, so it must follow the last use of the masks.
  XDestroyImage(image);
  return shot;
}

}  // namespace velmora::e2e
