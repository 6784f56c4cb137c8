#include "core/executor.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

// Threads that grow with the jobs that run at once and wait, idle, for the next ones.
class BackgroundPool {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_) {
      threads_.emplace_back([this] { serve(); });
    } else {
      changed_.notify_one();
    }
  }

  // The jobs that run finish; those not yet started are dropped.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      jobs_.clear();
      threads.swap(threads_);
    }
    changed_.notify_all();
    for (std::thread& thread : threads) thread.join();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      changed_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (stopped_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

BackgroundPool& background_pool() {
  static auto* pool = new BackgroundPool;
  return *pool;
}

}  // namespace

void post_background(std::function<void()> job) {
  background_pool().post(std::move(job));
}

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
  background_pool().stop();
}

asio::awaitable<void> pause(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora::core
