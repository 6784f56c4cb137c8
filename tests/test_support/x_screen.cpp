/*
 * Looks at and drives other programs' windows through one Xlib connection. Window handles are not
 * kept: each call that takes a title and a pid searches the tree again from the root window, and a
 * window that is not found gives an empty optional, false or no action. Since a window can also
 * vanish between the search and the next request, X errors are swallowed and failed calls are
 * judged by their return values. The calls that change a window end with XSync, so the server has
 * handled the request on return, while a close request is only sent off.
 */
#include "test_support/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace velmora::gui::testing {

namespace {
Display* as_display(void* d) {
  return static_cast<Display*>(d);
}

// Windows come and go while the tests look at them (the fallback makes one and drops it again):
// a request about a window that has just gone fails, and the caller sees the failed call, instead
// of Xlib's default handler ending the test program.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}
}  // namespace

XScreen::XScreen() : display_(nullptr) {
  // The handler belongs to the whole process, not to this connection, so it also covers other Xlib
  // use in the test program.
  XSetErrorHandler(ignore_x_errors);
  // An X server resets when its last client leaves and refuses connections meanwhile.
  for (int attempt = 0; attempt < 100 && display_ == nullptr; ++attempt) {
    // A null name means the display in the DISPLAY variable. After 100 refusals with 50 ms pauses,
    // about five seconds, display_ stays null.
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A window manager creates the Motif hints atom; programs only set the hint when it exists.
  if (display_ != nullptr) XInternAtom(as_display(display_), "_MOTIF_WM_HINTS", False);
}

XScreen::~XScreen() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

int XScreen::width() const {
  return DisplayWidth(as_display(display_), DefaultScreen(as_display(display_)));
}

int XScreen::height() const {
  return DisplayHeight(as_display(display_), DefaultScreen(as_display(display_)));
}

std::optional<WindowPlace> XScreen::find(const std::string& title, long pid) {
  Display* display = as_display(display_);
  const Window window = search(DefaultRootWindow(display), title, pid);
  if (window == 0) return std::nullopt;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // The attributes give a position relative to the parent, which is a frame under many window
  // managers. Translating the window's own corner (0, 0) to the root gives its place on the
  // screen.
  if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
    return std::nullopt;
  }
  return WindowPlace{x, y, attributes.width, attributes.height, attributes.map_state == IsViewable};
}

std::optional<WindowHints> XScreen::hints(const std::string& title, long pid) {
  Display* display = as_display(display_);
  const Window window = search(DefaultRootWindow(display), title, pid);
  if (window == 0) return std::nullopt;
  WindowHints hints;
  // The property starts with the width and height of its first icon, followed by the pixels, so
  // two items are enough.
  if (auto icon = longs(window, "_NET_WM_ICON", 2); icon.size() == 2) {
    hints.icon_width = icon[0];
    hints.icon_height = icon[1];
  }
  if (auto motif = longs(window, "_MOTIF_WM_HINTS", 5); motif.size() >= 3) {
    // Item 0 holds flags, and bit 2 says that item 2, the decorations, is meaningful. Flags 2 with
    // decorations 0 is thus a window that asks for no border or title.
    hints.has_decorations_hint = (motif[0] & 2) != 0;
    hints.decorations = motif[2];
  }
  XSizeHints size{};
  long supplied = 0;
  if (XGetWMNormalHints(display, window, &size, &supplied) != 0) {
    // Xlib fills in a size only together with its flag; without the flag the hints keep their
    // initial values.
    if (size.flags & PMinSize) {
      hints.min_width = size.min_width;
      hints.min_height = size.min_height;
    }
    if (size.flags & PMaxSize) {
      hints.max_width = size.max_width;
      hints.max_height = size.max_height;
    }
  }
  return hints;
}

// Sends the message a window manager sends when the user clicks the close button. True means that
// it was sent; the program may still take its time or refuse.
bool XScreen::request_close(const std::string& title, long pid) {
  Display* display = as_display(display_);
  const Window window = search(DefaultRootWindow(display), title, pid);
  if (window == 0) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events it selected.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  return true;
}

// Reads at most `count` 32-bit items of a property. An absent property, a failed request and items
// of another size all give an empty vector, so callers check the size before indexing.
std::vector<long> XScreen::longs(unsigned long window, const char* property, long count) {
  Display* display = as_display(display_);
  std::vector<long> values;
  Atom type;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, count, False,
                         AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      // Xlib hands out 32-bit items as an array of long, even where a long has 64 bits; reading
      // them as 32-bit integers would mix up the values.
      const long* p = reinterpret_cast<const long*>(data);
      values.assign(p, p + items);
    }
    XFree(data);
  }
  return values;
}

void XScreen::raise(const std::string& title, long pid) {
  Display* display = as_display(display_);
  const Window window = search(DefaultRootWindow(display), title, pid);
  if (window == 0) return;
  XRaiseWindow(display, window);
  XSync(display, False);
}

bool XScreen::hide(const std::string& title, long pid) {
  Display* display = as_display(display_);
  const Window window = search(DefaultRootWindow(display), title, pid);
  if (window == 0) return false;
  // Minimising asks the window manager, if there is one; unmapping hides the window without one.
  XIconifyWindow(display, window, DefaultScreen(display));
  XUnmapWindow(display, window);
  XSync(display, False);
  return true;
}

// Undoes hide(): maps the window again and puts it on top of its siblings.
bool XScreen::show(const std::string& title, long pid) {
  Display* display = as_display(display_);
  const Window window = search(DefaultRootWindow(display), title, pid);
  if (window == 0) return false;
  XMapRaised(display, window);
  XSync(display, False);
  return true;
}

// True means that the window was found and the request handled; a window manager may still choose
// another size.
bool XScreen::resize(const std::string& title, long pid, int width, int height) {
  Display* display = as_display(display_);
  const Window window = search(DefaultRootWindow(display), title, pid);
  if (window == 0) return false;
  XResizeWindow(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display, False);
  return true;
}

bool XScreen::move_pointer(const std::string& title, long pid, int x, int y) {
  Display* display = as_display(display_);
  const Window window = search(DefaultRootWindow(display), title, pid);
  if (window == 0) return false;
  // With a destination window, x and y count from that window's top left corner. No source window
  // means the pointer moves from wherever it is.
  XWarpPointer(display, None, window, 0, 0, 0, 0, x, y);
  XSync(display, False);
  return true;
}

// Searches depth first, a window before its children, and returns the first with exactly this
// title and pid, or 0. The pid tells apart windows of the same title from different processes.
unsigned long XScreen::search(unsigned long window, const std::string& title, long pid) {
  Display* display = as_display(display_);
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    const bool match = title == name;
    XFree(name);
    // A window without the pid property gives an empty vector, which does not equal {pid}. The
    // search then goes on among its children.
    if (match && longs(window, "_NET_WM_PID", 1) == std::vector<long>{pid}) return window;
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  // A window that vanished during the walk fails here and counts as not found, so the caller
  // continues with its siblings.
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = search(children[i], title, pid);
  if (children != nullptr) XFree(children);
  return found;
}

// Reads the root window, so the result is what is visible there, including windows that cover the
// one of interest; raise() it first. Pixels come row by row: (i, j) relative to the area is at j *
// width + i.
std::vector<Rgb> XScreen::grab(int x, int y, int width, int height) {
  Display* display = as_display(display_);
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  std::vector<Rgb> pixels;
  // The server refuses an area that reaches beyond the screen, and the result is then empty.
  if (image == nullptr) return pixels;
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    // Moves the mask down to bit 0 and counts the steps. For pixel 0x123456 and mask 0x00ff00 the
    // shift is 8, and 0x1234 & 0xff gives 0x34. A zero mask ends the loop at once and gives 0.
    // Values are not scaled, so a 5-bit channel ranges from 0 to 31.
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
