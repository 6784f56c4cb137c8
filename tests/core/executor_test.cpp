// The waits between threads return once what they wait for has happened, however the threads
// meet: many short rounds give a wake-up every chance to fall between a look and a sleep. Built
// for Windows too, where the C++ library waits without a futex.

#include "core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

// Jobs that wait for one another each have a thread: none waits for another to free one.
TEST(Background, JobsThatWaitForEachOtherAllRun) {
  constexpr int kJobs = 12;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::vector<Job<int>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(start_in_background([&, i] {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      changed.wait(lock, [&] { return arrived == kJobs; });
      return i;
    }));
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(jobs[static_cast<std::size_t>(i)].get(), i);
}

// A job's handle waits for it when it goes, so that the job may use what its owner holds.
TEST(Background, AJobIsWaitedForWhenItsHandleGoes) {
  for (int round = 0; round < kRounds / 10; ++round) {
    auto owned = std::make_unique<int>(0);
    {
      Job<void> job = start_in_background([&owned] {
        std::this_thread::yield();
        *owned = 1;
      });
    }
    ASSERT_EQ(*owned, 1);
  }
}

// The listener is called by the thread that sets the flag, and at once when it is set already;
// once taken away it is not called.
TEST(Application, OnCloseIsCalledWhenTheFlagIsSet) {
  const auto app = Application::create(mode::Default{});
  int calls = 0;
  app->on_close([&calls] { ++calls; });
  EXPECT_EQ(calls, 0);
  app->set_close();
  EXPECT_EQ(calls, 1);
  app->on_close([&calls] { calls += 10; });
  EXPECT_EQ(calls, 11);
  app->on_close(nullptr);
  app->set_close();
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace velmora::core
