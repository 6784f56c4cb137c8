/*
 * Collects timed start-up steps in one process-wide list; a mutex guards it, so threads can add
 * steps while others take copies.
 */
#include "screen/steps.h"

#include <mutex>
#include <vector>

namespace velmora::gui {

namespace {

std::mutex steps_lock;
std::vector<StartStep>& recorded() {
  static std::vector<StartStep> steps;
  return steps;
}

}  // namespace

void steps::note(const char* name, std::chrono::steady_clock::time_point begin) {
  // Taken before locking, so waiting for the mutex is not counted.
  const auto end = std::chrono::steady_clock::now();
  const std::scoped_lock lock(steps_lock);
  recorded().push_back(StartStep{name, begin, end});
}

std::vector<StartStep> start_steps() {
  const std::scoped_lock lock(steps_lock);
  return recorded();
}

}  // namespace velmora::gui
