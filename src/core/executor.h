#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace velmora::core {

/// The task executor: a pool of at least two worker threads that runs the update task.
asio::thread_pool& task_pool();
/// A separate pool for blocking work that a task awaits: every file operation of the update
/// task (creating, writing, unpacking, saving) runs there, never on `task_pool`.
asio::thread_pool& blocking_pool();

/// Stops both pools and waits for their threads to end: handlers already running finish, those
/// not yet started are dropped. For the end of the process, once the update task has done its
/// last act; the pools run nothing afterwards.
void stop_pools();

/// Runs `work` on the blocking pool and resumes the awaiting task on its own executor with the
/// result. `work` must not throw.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        blocking_pool(),
        [w = std::move(work)]() mutable -> asio::awaitable<void> {
          w();
          co_return;
        },
        asio::use_awaitable);
  } else {
    // A spawned task hands its result back through a default-constructed value: wrap it.
    auto slot = co_await asio::co_spawn(
        blocking_pool(),
        [w = std::move(work)]() mutable -> asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(w());
        },
        asio::use_awaitable);
    co_return std::move(*slot);
  }
}

/// CPU-parallel work: runs every job of `jobs` at once, the first on the calling thread and the
/// others on a pool of one thread per core, and returns when all have returned. Jobs must not
/// throw. With one job, or on a single core, the jobs run one after another on this thread.
void run_in_parallel(std::span<const std::function<void()>> jobs);

/// A timer wait of the awaiting task; frees the worker thread.
asio::awaitable<void> pause(std::chrono::nanoseconds duration);

/// The 250 ms pause between the installation's steps and before the close.
inline constexpr std::chrono::milliseconds kStepPause{250};

}  // namespace velmora::core
