#pragma once

// The window's start-up, step by step, as benchmarks read it: each step keeps the time it began
// and ended on the steady clock. Kept in memory only; nothing is printed or logged.

#include <chrono>
#include <vector>

namespace velmora::gui {

/// One step of the window's start-up: what it was (e.g. "sdl_init", "device", "pipeline") and
/// when it began and ended on the steady clock. Steps on other threads overlap those of the main
/// thread.
struct StartStep {
  const char* name;
  std::chrono::steady_clock::time_point begin;
  std::chrono::steady_clock::time_point end;
};

/// The steps of the window's start-up (`gui::run`) recorded so far in this process, in the order
/// they ended. For benchmarks; kept in memory only, never printed. Any thread.
std::vector<StartStep> start_steps();

}  // namespace velmora::gui

namespace velmora::gui::steps {

/// Records a step of `name` (a string literal) from `begin` to now; any thread.
void note(const char* name, std::chrono::steady_clock::time_point begin);

/// Times one step from its construction to its end (`done` or the destructor, whichever first).
class Timer {
 public:
  explicit Timer(const char* name) : name_(name), begin_(std::chrono::steady_clock::now()) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { done(); }

  void done() {
    if (name_ == nullptr) return;
    note(name_, begin_);
    name_ = nullptr;
  }

 private:
  const char* name_;
  std::chrono::steady_clock::time_point begin_;
};

}  // namespace velmora::gui::steps
