#pragma once

// Records the states an application goes through, for tests of what a player sees.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/application.h"

namespace velmora::test_support {

// Records every change of the application's state with the time it was first seen.
class StateRecorder {
 public:
  explicit StateRecorder(const core::Application& app) : app_(app) {
    // The state at the start is taken here, before the work being watched can change it.
    changes_.emplace_back(std::chrono::steady_clock::now(), app_.state());
    thread_ = std::thread([this] {
      std::optional<core::State> last = changes_.front().second;
      while (!stop_) {
        core::State now = app_.state();
        if (!last || *last != now) {
          std::lock_guard lock(mutex_);
          changes_.emplace_back(std::chrono::steady_clock::now(), now);
          last = now;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~StateRecorder() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // The last change can come right before the watched work returns, between two looks.
    core::State now = app_.state();
    std::lock_guard lock(mutex_);
    if (changes_.back().second != now) changes_.emplace_back(std::chrono::steady_clock::now(), now);
  }
  std::vector<core::State> states() {
    std::lock_guard lock(mutex_);
    std::vector<core::State> out;
    for (const auto& [time, state] : changes_) out.push_back(state);
    return out;
  }
  // The time from the first appearance of state `i` to that of state `i + 1`.
  std::chrono::milliseconds gap(std::size_t i) {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(changes_.at(i + 1).first -
                                                                 changes_.at(i).first);
  }

 private:
  const core::Application& app_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, core::State>> changes_;
  std::thread thread_;
};

}  // namespace velmora::test_support
