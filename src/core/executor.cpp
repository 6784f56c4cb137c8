#include "core/executor.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::core {

asio::thread_pool& task_pool() {
  // Never destroyed: where `stop_pools` is not called, the threads run on while the process ends.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

namespace {

asio::thread_pool& compute_pool() {
  static auto* pool = new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace

void run_in_parallel(std::span<const std::function<void()>> jobs) {
  if (jobs.empty()) return;
  if (jobs.size() == 1 || std::thread::hardware_concurrency() < 2) {
    for (const auto& job : jobs) job();
    return;
  }
  // A count under a lock, not `std::latch`: where the system has no futex (Windows), GCC 12's
  // library waits for a latch without looking at it again under its lock and can sleep through
  // the last count-down for ever (a run that hung under Wine).
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t left = jobs.size() - 1;
  for (const auto& job : jobs.subspan(1)) {
    asio::post(compute_pool(), [&] {
      job();
      std::lock_guard lock(mutex);
      if (--left == 0) changed.notify_all();
    });
  }
  jobs.front()();
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return left == 0; });
}

void stop_pools() {
  // The tasks first: a running task may still hand work to the blocking pool.
  for (asio::thread_pool* pool : {&task_pool(), &blocking_pool(), &compute_pool()}) {
    pool->stop();
    pool->join();
  }
}

asio::awaitable<void> pause(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora::core
