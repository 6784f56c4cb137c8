#include "support/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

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
  deliver(s, stamped(s, text));
}

void note(std::string_view line) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::string text = s.at_line_start ? "" : "\n";
  s.at_line_start = true;
  text += stamped(s, std::string(line) + '\n');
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
