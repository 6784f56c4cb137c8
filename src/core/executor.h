#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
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

/// Stops every pool and waits for its threads to end: handlers already running finish, those
/// not yet started are dropped. For the end of the process, once the update task has done its
/// last act; the pools run nothing afterwards.
void stop_pools();

/// Posts `job` to the background pool, which has a thread for every job that runs: one that is
/// idle is reused, else one is started, so that no job waits for another to end. For work that
/// runs for a while beside the update task and is waited for by a thread, not by a task (a
/// writer, a watcher, a look-up started early). `job` must not throw.
void post_background(std::function<void()> job);

/// The handle of one background job and its result. Waits for the job when it goes, so that
/// what the job refers to can be the owner's.
template <class R>
class Job {
 public:
  Job() = default;
  explicit Job(std::future<R> result) : result_(std::move(result)) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      wait();
      result_ = std::move(other.result_);
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { wait(); }

  /// Whether a job was started and its result not yet taken.
  bool valid() const { return result_.valid(); }
  /// Waits for the job; at once when there is none.
  void wait() const {
    if (result_.valid()) result_.wait();
  }
  /// Waits for the job and takes its result.
  R get() { return result_.get(); }

 private:
  std::future<R> result_;
};

/// Runs `work` on the background pool (see `post_background`); its result is the job's.
template <class F>
Job<std::invoke_result_t<F&>> start_in_background(F work) {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  Job<R> job(task->get_future());
  post_background([task] { (*task)(); });
  return job;
}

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
