#include "support/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "support/quote.h"

namespace velmora::support::log {

namespace {

struct State {
  std::mutex mutex;
  Writer writer;      // empty until `open`
  std::string early;  // stamped text written before `open`
  bool at_line_start = true;
};

// Never destroyed: threads that outlive `main` (the executor's, a fatal error on the way out) may
// still write.
State& state() {
  static State* const instance = new State;
  return *instance;
}

// `text` with every control character written as an escape (\t, \r, \0, \u{1b}; the C1 ones of
// UTF-8 too, \u{9b}), so that no text from outside (a tag, a URL, a server's message) can move the
// cursor of a terminal showing the log or begin a line of its own; line breaks are escaped too
// unless `keep_line_breaks`.
std::string escaped(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    unsigned control = 0x100;  // none
    if (byte < 0x20 || byte == 0x7f) {
      control = byte;
    } else if (byte == 0xc2 && at + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        control = next;
        ++at;
      }
    }
    if (control == 0x100 || (keep_line_breaks && control == '\n')) {
      out += text[at];
      continue;
    }
    out += control_escape(control);
  }
  return out;
}

// `text` with the current time before each line that begins in it; `state.at_line_start` tells
// whether the first one does, and is left saying whether the next text will.
std::string stamped(State& state, std::string_view text) {
  const std::string stamp = timestamp(std::chrono::system_clock::now()) + ' ';
  std::string out;
  out.reserve(text.size() + stamp.size());
  while (!text.empty()) {
    if (state.at_line_start) out += stamp;
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    out += text.substr(0, length);
    state.at_line_start = end != std::string_view::npos;
    text.remove_prefix(length);
  }
  return out;
}

void deliver(State& state, const std::string& text) {
  if (state.writer) {
    state.writer(text);
  } else if (state.early.size() + text.size() <= kEarlyTextLimit) {
    state.early += text;
  }
}

}  // namespace

void record(std::string_view text) {
  if (text.empty()) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  deliver(s, stamped(s, escaped(text, true)));
}

void note(std::string_view line) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::string text = s.at_line_start ? "" : "\n";
  s.at_line_start = true;
  text += stamped(s, escaped(line, false) + '\n');
  deliver(s, text);
}

void open(Writer writer) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.writer = std::move(writer);
  if (s.writer && !s.early.empty()) s.writer(std::exchange(s.early, {}));
}

void close() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.writer = nullptr;
  s.early.clear();
  s.at_line_start = true;
}

std::string timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto milliseconds_since_epoch = floor<milliseconds>(time);
  const auto day = floor<days>(milliseconds_since_epoch);
  const year_month_day date{day};
  const hh_mm_ss clock{milliseconds_since_epoch - day};
  char text[40];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

}  // namespace velmora::support::log
