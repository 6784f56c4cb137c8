/*
 * Tests the state that the window and the update task share through one Application: the close
 * flag with its exit status, the blocking and the coroutine wait, and whole reads of the state
 * under concurrent writes. Waits run on other threads and are watched through futures. A short
 * timeout shows that a wait is still pending, and a ten-second limit turns a lost wake-up into a
 * failed expectation.
 */
#include "core/application.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

TEST(Application, WaitCloseReturnsOnceTheFlagIsSet) {
  auto app = Application::create(mode::Default{});
  auto waited = std::async(std::launch::async, [app] {
    app->wait_close();
    return app->exit_status();
  });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  std::thread task([app] {
    // The status goes first, since the waiting thread may read it as soon as the flag is set.
    app->set_exit_status(1);
    app->set_close();
  });
  task.join();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), 1) << "the status set before the flag is seen after the wait";
  // Once set, the flag ends every later wait at once.
  auto again = std::async(std::launch::async, [app] { app->wait_close(); });
  EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
}

// Runs yield_until(target) on a pool and returns a future for its completion.
std::future<void> start_wait(asio::thread_pool& pool, std::shared_ptr<Application> app,
                             State target) {
  // co_spawn keeps the lambda, and with it the captured app and target, alive until the coroutine
  // ends; use_future turns its completion into something a plain thread can wait for.
  return asio::co_spawn(
      pool, [app, target]() -> asio::awaitable<void> { co_await app->yield_until(target); },
      asio::use_future);
}

TEST(YieldUntil, CompletesAtOnceWhenStateAlreadyMatches) {
  asio::thread_pool pool(2);
  auto app = Application::create(mode::Default{});
  app->set_state(state::Ready{});
  auto done = start_wait(pool, app, state::Ready{});
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  // join waits for the pool's outstanding work, so the future is checked before it.
  pool.join();
}

TEST(YieldUntil, WaitsForAnotherThreadsSetState) {
  asio::thread_pool pool(2);
  auto app = Application::create(mode::Default{});
  auto done = start_wait(pool, app, state::Ready{});
  // It keeps waiting while the state differs; a later change from another thread releases it.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  std::thread window([app] { app->set_state(state::Ready{}); });
  window.join();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  pool.join();
}

TEST(YieldUntil, DownloadingMatchesOnlyWithBothNumbers) {
  asio::thread_pool pool(2);
  auto app = Application::create(mode::Default{});
  auto done = start_wait(pool, app, state::Downloading{5, 10});
  // Only the second number differs here and only the first in the next state, so a comparison that
  // looked at one number alone would release the wait too early in one of the two.
  app->set_state(state::Downloading{5, 11});
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  app->set_state(state::Downloading{4, 10});
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  app->set_state(state::Downloading{5, 10});
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  pool.join();
}

TEST(YieldUntil, DoesNotHogTheOnlyWorker) {
  // With one worker, a waiting task must still let other work on the same executor run.
  asio::thread_pool pool(1);
  auto app = Application::create(mode::Default{});
  // Started before the setter, so the wait can take the only thread first. If it blocked or spun
  // there instead of giving the thread back, the setter would never run and both futures would
  // time out.
  auto done = start_wait(pool, app, state::Ready{});
  auto setter = asio::co_spawn(
      pool,
      [app]() -> asio::awaitable<void> {
        app->set_state(state::Ready{});
        co_return;
      },
      asio::use_future);
  EXPECT_EQ(setter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  pool.join();
}

TEST(Application, ReadersNeverSeeAHalfWrittenState) {
  auto app = Application::create(mode::Default{});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Every value written has a pattern that a mixed read would break: i = 7 writes {7, 7}, so
    // reading 7 beside another number means two writes were mingled. Alternating the two kinds
    // also covers a switch of the variant's alternative.
    for (std::uint64_t i = 0; i < 20000; ++i) {
      app->set_state(i % 2 ? State(state::Downloading{i, i})
                           : State(state::Installing{true, true, true}));
    }
    stop = true;
  });
  while (!stop) {
    // Taken as one copy, so the fields compared below come from a single read.
    State s = app->state();
    if (auto* d = std::get_if<state::Downloading>(&s)) {
      ASSERT_EQ(d->downloaded, d->total);
    }
    if (auto* i = std::get_if<state::Installing>(&s)) {
      ASSERT_TRUE(i->write_archive && i->update_database && i->decompress_update);
    }
  }
  writer.join();
}

}  // namespace
}  // namespace velmora::core
