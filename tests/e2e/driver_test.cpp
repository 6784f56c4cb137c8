// The update task inside this process: nothing happens before the window says Ready, and the
// states follow each other in the order the screen expects.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "build_urls.h"
#include "core/application.h"
#include "desktop/report.h"
#include "test_support/feed.h"
#include "test_support/temp_dir.h"
#include "transport/download.h"
#include "update/update_run.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The report that the program hands to the task: the error dialog, on standard error here as
// there is no display.
void report(const logic::Error& error) {
  desktop::report_failure(error.message(), error.debug().pretty());
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    set_env("XDG_DATA_HOME", (tmp_.path() / "home").string());
    set_env("VELMORA_SAMPLE_CLIENT_LOG", (tmp_.path() / "client.log").string());
    unset_env("DISPLAY");
    unset_env("WAYLAND_DISPLAY");
    fs::create_directories(tmp_.path() / "client");
    fs::copy_file(VELMORA_SAMPLE_CLIENT, tmp_.path() / "client" / "velmora.x86_64");
    feed_.add_release("1.0", "2026-11-01T10:00:00Z", tmp_.path() / "client");
    feed_.start();
  }
  void TearDown() override {
    for (auto& [key, value] : saved_) {
      if (value)
        ::setenv(key.c_str(), value->c_str(), 1);
      else
        ::unsetenv(key.c_str());
    }
  }
  void set_env(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
  }
  void remember(const std::string& key) {
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // The build's own feed and package base, as the program's setup names them.
  static logic::Setup build_setup() {
    logic::Setup setup;
    setup.versions_url = logic::http::latest_versions_url();
    setup.package_bases = logic::http::package_bases();
    setup.client = &logic::http::Client::shared();
    return setup;
  }
  fs::path data() const { return tmp_.path() / "home" / "godot" / "app_userdata" / "Velmora"; }

  test_support::TempDir tmp_;
  // Declared after tmp_ because its initializer uses tmp_.path(); it is also destroyed before the
  // directory goes.
  test_support::Feed feed_{VELMORA_TOOLS_DIR, tmp_.path() / "feed", std::stoi(VELMORA_E2E_PORT)};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Driver, TouchesNothingBeforeReady) {
  asio::thread_pool pool(2);
  auto app = core::Application::create(core::mode::Default{});
  auto done = asio::co_spawn(pool, logic::run(app, build_setup(), report), asio::use_future);

  // However long the window takes, the task waits: no request, no file, no state change.
  EXPECT_EQ(done.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(feed_.requests(), "");
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(app->state(), core::State(core::state::Starting{}));
  EXPECT_FALSE(app->close());

  app->set_state(core::state::Ready{});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(app->close());
  EXPECT_EQ(app->exit_status(), 0);
  EXPECT_EQ(app->state(), core::State(core::state::Launching{}));
  EXPECT_EQ(feed_.requests(),
            "GET /v1/client/latestVersions/release 200\nGET /packages/1.0/velmora-linux.zip 200\n"
            "GET /packages/1.0/velmora-linux.zip.pieces 404\n");
  pool.join();
}

TEST_F(Driver, StatesAdvanceInScreenOrder) {
  asio::thread_pool pool(2);
  auto app = core::Application::create(core::mode::Default{});
  app->set_state(core::state::Ready{});

  // Watch the state from another thread, as the window does, and keep each change.
  std::vector<core::State> seen{app->state()};
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      core::State s = app->state();
      if (s != seen.back()) seen.push_back(s);
    }
  });
  auto done = asio::co_spawn(pool, logic::run(app, build_setup(), report), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  stop = true;
  watcher.join();
  pool.join();

  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1].index(), seen[i].index()) << "state went backwards at step " << i;
  }
  auto has = [&](const core::State& s) {
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  };
  // The states that a pause holds on screen; the ones between may pass too quickly to be seen.
  EXPECT_TRUE(has(core::state::Installing{true, false, false}));
  EXPECT_TRUE(has(core::state::Installing{true, false, true}));
  EXPECT_TRUE(has(core::state::Installing{true, true, true}));
  EXPECT_EQ(seen.back(), core::State(core::state::Launching{}));
  EXPECT_TRUE(app->close());
}

TEST_F(Driver, AReportedFailureClosesWithStatusOne) {
  asio::thread_pool pool(2);
  auto app = core::Application::create(
      core::mode::Local{core::Channel::Release, "1.0", (tmp_.path() / "none.zip").string()});
  app->set_state(core::state::Ready{});
  testing::internal::CaptureStderr();
  auto done = asio::co_spawn(pool, logic::run(app, build_setup(), report), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to read zip " + (tmp_.path() / "none.zip").string() +
                     ":\nNo such file or directory (os error 2)\n");
  EXPECT_TRUE(app->close());
  EXPECT_EQ(app->exit_status(), 1);
  EXPECT_EQ(app->state(), core::State(core::state::Ready{}));
  pool.join();
}

// Whatever escapes the update task is reported like any failure, and the window closes.
TEST_F(Driver, AnExceptionInTheTaskIsReportedAndCloses) {
  asio::thread_pool pool(2);
  auto app = core::Application::create(core::mode::Default{});
  app->set_state(core::state::Ready{});
  testing::internal::CaptureStderr();
  auto throwing =
      [](std::shared_ptr<core::Application>) -> asio::awaitable<std::expected<void, logic::Error>> {
    throw std::bad_alloc();
    co_return std::expected<void, logic::Error>{};
  };
  auto done = asio::co_spawn(pool, logic::run_with(app, throwing, report), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Internal error:\nstd::bad_alloc\n");
  EXPECT_TRUE(app->close());
  EXPECT_EQ(app->exit_status(), 1);
  pool.join();
}

// A tag that the update-info file cannot hold is refused before anything is asked for or written.
TEST_F(Driver, ATagTheRecordCannotHoldIsRefusedBeforeAnything) {
  const std::string message =
      "Unsupported tag \"a]b\": it cannot be recorded in the update info.\n";
  const core::Mode modes[] = {
      core::mode::Remote{core::Channel::Release, "a]b", "2026-11-01T10:00:00Z",
                         "http://127.0.0.1:" VELMORA_E2E_PORT "/packages/1.0/velmora-linux.zip"},
      core::mode::Local{core::Channel::Debug, "a]b", (tmp_.path() / "none.zip").string()},
  };
  for (const core::Mode& mode : modes) {
    asio::thread_pool pool(2);
    auto app = core::Application::create(mode);
    app->set_state(core::state::Ready{});
    testing::internal::CaptureStderr();
    auto done = asio::co_spawn(pool, logic::run(app, build_setup(), report), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    EXPECT_EQ(app->exit_status(), 1);
    EXPECT_EQ(feed_.requests(), "");
    EXPECT_FALSE(fs::exists(data() / "update_info"));
    EXPECT_FALSE(fs::exists(data() / "updates"));
    pool.join();
  }
}

}  // namespace
}  // namespace velmora
