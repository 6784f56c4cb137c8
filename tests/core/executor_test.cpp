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
#include <optional>
#include <thread>
#include <vector>

#include "core/application.h"
#include "core/work_queue.h"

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

// Every item put in is handed out once, and the queue stays open until its last producer is
// done: a consumer that stopped at the first producer's end would lose the second's items.
TEST(WorkQueue, HandsOutEveryItemUntilTheLastProducerIsDone) {
  constexpr int kItems = 5000;
  WorkQueue<int> queue(2);
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<Job<void>> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.push_back(start_in_background([&] {
      while (const std::optional<int> item = queue.pop()) {
        sum += *item;
        ++taken;
      }
    }));
  }
  {
    Job<void> first = start_in_background([&] {
      for (int i = 0; i < kItems; ++i) queue.push(i);
      queue.producer_done();
    });
    first.wait();
    for (int i = kItems; i < 2 * kItems; ++i) queue.push(i);
    queue.producer_done();
  }
  for (const Job<void>& consumer : consumers) consumer.wait();
  EXPECT_EQ(taken.load(), 2 * kItems);
  EXPECT_EQ(sum.load(), static_cast<long>(2 * kItems - 1) * (2 * kItems) / 2);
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
