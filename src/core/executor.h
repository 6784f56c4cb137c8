#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

namespace velmora::core {

/// The task executor: a pool of at least two worker threads that runs the update task.
asio::thread_pool& task_pool();
/// A separate pool for blocking work that a task awaits (file creation, ...).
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
  co_return co_await asio::co_spawn(
      blocking_pool(), [w = std::move(work)]() mutable -> asio::awaitable<R> { co_return w(); },
      asio::use_awaitable);
}

/// A timer wait of the awaiting task; frees the worker thread.
asio::awaitable<void> pause(std::chrono::nanoseconds duration);

/// The 250 ms pause between the installation's steps and before the close.
inline constexpr std::chrono::milliseconds kStepPause{250};

}  // namespace velmora::core
