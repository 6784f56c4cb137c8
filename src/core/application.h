#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/mode.h"
#include "core/state.h"

namespace velmora::core {

/// The GUI renderer's identifier of a texture it holds.
struct TextureHandle {
  std::uint64_t id = 0;
  bool operator==(const TextureHandle&) const = default;
};

/// The one object that the update task and the window share. The state and the icon texture each
/// have their own reader-writer lock (never held together); the close flag is atomic and can be
/// waited for.
class Application {
 public:
  explicit Application(Mode mode) : mode_(std::move(mode)) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  static std::shared_ptr<Application> create(Mode mode) {
    return std::make_shared<Application>(std::move(mode));
  }

  const Mode& mode() const { return mode_; }

  /// A copy of the current state, taken under the shared lock.
  State state() const {
    std::shared_lock lock(state_mutex_);
    return state_;
  }
  /// Replaces the state under the exclusive lock.
  void set_state(State state) {
    std::unique_lock lock(state_mutex_);
    state_ = state;
  }
  /// Calls `f` with the current state while holding the shared lock, so a whole section of a
  /// frame is drawn from one consistent reading.
  template <class F>
  decltype(auto) with_state(F&& f) const {
    std::shared_lock lock(state_mutex_);
    return std::forward<F>(f)(static_cast<const State&>(state_));
  }

  void set_icon_texture(TextureHandle handle) {
    std::unique_lock lock(icon_mutex_);
    icon_texture_ = handle;
  }
  std::optional<TextureHandle> icon_texture() const {
    std::shared_lock lock(icon_mutex_);
    return icon_texture_;
  }

  /// Sets the close flag, which is never cleared, wakes every `wait_close` and calls the
  /// `on_close` listener.
  void set_close() {
    {
      // Under the lock, so that a waiter between its look at the flag and its sleep is woken.
      std::lock_guard lock(close_mutex_);
      close_.store(true, std::memory_order_release);
      if (close_listener_) close_listener_();
    }
    close_changed_.notify_all();
  }
  /// Calls `listener` on the thread that sets the close flag, when it is set; at once when it is
  /// set already. Replaces the listener before; none (nullptr) takes it away, and once this has
  /// returned the one before is not called again.
  void on_close(std::function<void()> listener) {
    std::lock_guard lock(close_mutex_);
    close_listener_ = std::move(listener);
    if (close_listener_ && close_.load(std::memory_order_acquire)) close_listener_();
  }
  bool close() const { return close_.load(std::memory_order_acquire); }
  /// Blocks the calling thread until the close flag is set; returns at once when it is. (Not
  /// `std::atomic::wait`: where the system has no futex, as on Windows, GCC 12's library can lose
  /// its wake-up and wait for ever.)
  void wait_close() const {
    std::unique_lock lock(close_mutex_);
    close_changed_.wait(lock, [this] { return close_.load(std::memory_order_acquire); });
  }

  /// The status the process exits with once the close flag ends the window: 0, or 1 after the
  /// update task reported a failure. Set before `set_close`.
  void set_exit_status(int status) { exit_status_.store(status, std::memory_order_release); }
  int exit_status() const { return exit_status_.load(std::memory_order_acquire); }

  /// Completes when the state equals `target`. Compares first, then gives up the task's turn on
  /// its executor (re-queued at once, no sleep) after every failed comparison.
  asio::awaitable<void> yield_until(State target) const;

 private:
  const Mode mode_;
  mutable std::shared_mutex state_mutex_;
  State state_{state::Starting{}};
  mutable std::shared_mutex icon_mutex_;
  std::optional<TextureHandle> icon_texture_;
  std::atomic<bool> close_{false};
  mutable std::mutex close_mutex_;
  mutable std::condition_variable close_changed_;
  std::function<void()> close_listener_;
  std::atomic<int> exit_status_{0};
};

}  // namespace velmora::core
