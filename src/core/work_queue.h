#pragma once

// The queue that hands work from one set of threads to another.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::core {

/// Items of work, taken in the order they were put in. The queue is open while any of its
/// `producers` may still put items in: each says when it is done (`producer_done`), or `close`
/// ends it for all. `pop` waits for the next item, and gives none once the queue is closed and
/// empty. Thread-safe.
template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t producers = 1) : producers_(producers) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  /// One producer puts nothing more in; the last one closes the queue.
  void producer_done() {
    std::lock_guard lock(mutex_);
    if (producers_ > 0 && --producers_ == 0) ready_.notify_all();
  }

  /// Nothing more is put in: the items already in are still handed out.
  void close() {
    {
      std::lock_guard lock(mutex_);
      producers_ = 0;
    }
    ready_.notify_all();
  }

  /// The next item, waiting for one while the queue is open; none once it is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || producers_ == 0; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::size_t producers_;
};

}  // namespace velmora::core
