// The waits between threads return once what they wait for has happened, however the threads
// meet: many short rounds give a wake-up every chance to fall between a look and a sleep. Built
// for Windows too, where the C++ library waits without a futex.

#include "core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/application.h"

namespace velmora::core {
namespace {

constexpr int kRounds = 20000;

TEST(RunInParallel, ReturnsOnceEveryJobHasRunInManyShortRounds) {
  std::atomic<int> ran{0};
  const std::vector<std::function<void()>> jobs(3, [&ran] { ran.fetch_add(1); });
  for (int round = 1; round <= kRounds; ++round) {
    run_in_parallel(jobs);
    ASSERT_EQ(ran.load(), 3 * round);
  }
}

TEST(Application, WaitCloseWakesWhenTheFlagIsSetFromAnotherThread) {
  for (int round = 0; round < kRounds / 10; ++round) {
    const auto app = Application::create(mode::Default{});
    std::thread closer([&app] { app->set_close(); });
    app->wait_close();
    closer.join();
    ASSERT_TRUE(app->close());
  }
}

}  // namespace
}  // namespace velmora::core
