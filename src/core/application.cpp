/*
 * Waits for a state by polling, so a state that is set and replaced between two looks is missed.
 */
#include "core/application.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::core {

asio::awaitable<void> Application::yield_until(State target) const {
  auto executor = co_await asio::this_coro::executor;
  while (state() != target) {
    co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace velmora::core
