#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <utility>

namespace velmora::test_support {

/// Runs `task` on a thread pool of its own and returns its result.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::thread_pool pool(2);
  auto result = asio::co_spawn(pool, std::move(task), asio::use_future);
  T value = result.get();
  pool.join();
  return value;
}

}  // namespace velmora::test_support
