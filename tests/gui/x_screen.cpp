/*
 * Finds windows by title and reads pixels from an X display. The constructor opens one connection,
 * which the other methods share and the destructor closes. Check open() first, since those methods
 * use the connection without a null test. find() walks the window tree from the root through the
 * recursive search(), and the place it returns is in root coordinates, the same ones grab() takes.
 */
#include "x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora::gui::testing {

namespace {
Display* as_display(void* d) {
  return static_cast<Display*>(d);
}
}  // namespace

XScreen::XScreen() : display_(XOpenDisplay(nullptr)) {}

XScreen::~XScreen() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

int XScreen::width() const {
  return DisplayWidth(as_display(display_), DefaultScreen(as_display(display_)));
}

int XScreen::height() const {
  return DisplayHeight(as_display(display_), DefaultScreen(as_display(display_)));
}

std::optional<WindowPlace> XScreen::find(const std::string& title) {
  return search(DefaultRootWindow(as_display(display_)), title);
}

std::optional<WindowPlace> XScreen::search(unsigned long window, const std::string& title) {
  Display* display = as_display(display_);
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    const bool match = title == name;
    XFree(name);
    if (match) {
      XWindowAttributes attributes;
      XGetWindowAttributes(display, window, &attributes);
      int x = 0, y = 0;
      Window child;
      // Window attributes give a position relative to the parent, so the window's own origin is
      // translated to the root.
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
      return WindowPlace{x, y, attributes.width, attributes.height,
                         attributes.map_state == IsViewable};
    }
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<WindowPlace> found;
  for (unsigned i = 0; i < count && !found; ++i) found = search(children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

std::vector<Rgb> XScreen::grab(int x, int y, int width, int height) {
  Display* display = as_display(display_);
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  std::vector<Rgb> pixels;
  if (image == nullptr) return pixels;
  // Shifts the mask down to its lowest set bit and the pixel with it: mask 0xff0000 gives shift
  // 16, so pixel 0x123456 yields 0x12, or 18. Values are not scaled, so a 5-bit mask yields 0 to
  // 31.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<int>((pixel >> shift) & mask);
  };
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      const unsigned long p = XGetPixel(image, i, j);
      pixels.push_back({channel(p, image->red_mask), channel(p, image->green_mask),
                        channel(p, image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return pixels;
}

}  // namespace velmora::gui::testing
