#include "x_text.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

// Last: Xlibint.h (for the display's resource-id mask) defines min and max as macros.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#undef min
#undef max

namespace velmora::e2e {

struct DrawnText::State {
  Display* control = nullptr;  // creates and ends the recording
  Display* data = nullptr;     // receives the recorded requests, on the thread only
  XRecordContext context = 0;
  unsigned long resource_mask = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;
  struct Drawing {
    unsigned long client;  // the drawing program's resource-id base
    int x, y;              // where the string starts
    std::string text;
  };
  std::vector<Drawing> drawn;

  void add(unsigned long client, const unsigned char* request, std::string text) {
    std::int16_t x = 0, y = 0;  // in the recorded program's byte order, which is ours here
    std::memcpy(&x, request + 12, 2);
    std::memcpy(&y, request + 14, 2);
    std::lock_guard lock(mutex);
    drawn.push_back({client, x, y, std::move(text)});
  }

  // One recorded request of the core text family; `length` bytes at `bytes`.
  void take(unsigned long client, const unsigned char* bytes, std::size_t length) {
    if (length < 16) return;
    const unsigned char opcode = bytes[0];
    if (opcode == X_ImageText8 || opcode == X_ImageText16) {
      const std::size_t chars = bytes[1];
      const std::size_t width = opcode == X_ImageText16 ? 2 : 1;
      if (16 + chars * width > length) return;
      add(client, bytes, text(bytes + 16, chars, width));
      return;
    }
    // PolyText8/16: items of [length, delta, string] or [255, font id].
    const std::size_t width = opcode == X_PolyText16 ? 2 : 1;
    std::string line;
    for (std::size_t at = 16; at + 1 < length;) {
      const std::size_t n = bytes[at];
      if (n == 255) {
        at += 5;
        continue;
      }
      if (n == 0) break;  // padding
      if (at + 2 + n * width > length) break;
      line += text(bytes + at + 2, n, width);
      at += 2 + n * width;
    }
    if (!line.empty()) add(client, bytes, std::move(line));
  }

  // Latin-1 (or CHAR2B with a zero high byte) as UTF-8.
  static std::string text(const unsigned char* bytes, std::size_t count, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned int c = width == 2 ? (bytes[2 * i] << 8 | bytes[2 * i + 1]) : bytes[i];
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  static void on_data(XPointer closure, XRecordInterceptData* data) {
    auto* state = reinterpret_cast<State*>(closure);
    if (data->category == XRecordStartOfData) state->started = true;
    if (data->category == XRecordFromClient && data->data != nullptr) {
      state->take(data->id_base, data->data, std::size_t{data->data_len} * 4);
    }
    XRecordFreeData(data);
  }
};

DrawnText::DrawnText(const std::string& display) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.control = XOpenDisplay(display.c_str());
  s.data = XOpenDisplay(display.c_str());
  int major = 0, minor = 0;
  if (s.control == nullptr || s.data == nullptr ||
      !XRecordQueryVersion(s.control, &major, &minor)) {
    return;
  }
  s.resource_mask = s.control->resource_mask;
  XRecordRange* range = XRecordAllocRange();
  range->core_requests.first = X_PolyText8;
  range->core_requests.last = X_ImageText16;
  XRecordClientSpec clients = XRecordAllClients;
  s.context = XRecordCreateContext(s.control, 0, &clients, 1, &range, 1);
  XFree(range);
  XSync(s.control, False);
  if (s.context == 0) return;
  s.thread = std::thread([&s] {
    if (!XRecordEnableContextAsync(s.data, s.context, &State::on_data,
                                   reinterpret_cast<XPointer>(&s))) {
      return;
    }
    pollfd events{ConnectionNumber(s.data), POLLIN, 0};
    while (!s.stop) {
      XRecordProcessReplies(s.data);
      poll(&events, 1, 20);
    }
    XRecordProcessReplies(s.data);
  });
  for (int i = 0; i < 250 && !s.started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DrawnText::~DrawnText() {
  State& s = *state_;
  if (s.context != 0) {
    XRecordDisableContext(s.control, s.context);
    XSync(s.control, False);
  }
  s.stop = true;
  if (s.thread.joinable()) s.thread.join();
  if (s.context != 0) XRecordFreeContext(s.control, s.context);
  if (s.data != nullptr) XCloseDisplay(s.data);
  if (s.control != nullptr) XCloseDisplay(s.control);
}

bool DrawnText::recording() const {
  return state_->started;
}

std::vector<std::string> DrawnText::by_owner_of(unsigned long window) const {
  std::lock_guard lock(state_->mutex);
  const unsigned long base = window & ~state_->resource_mask;
  // A program may draw a line a piece at a time, and draw it again on every exposure: the
  // pieces by their place, the last one drawn at a place counting.
  std::map<int, std::map<int, std::string>> lines;
  for (const auto& d : state_->drawn) {
    if (d.client == base) lines[d.y][d.x] = d.text;
  }
  std::vector<std::string> out;
  for (const auto& [y, pieces] : lines) {
    std::string line;
    for (const auto& [x, text] : pieces) line += text;
    out.push_back(line);
  }
  return out;
}

}  // namespace velmora::e2e
