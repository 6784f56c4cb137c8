/*
 * Exercises launch_client with a sample client program, checking the printed line, the application
 * state and what the child records about itself. The fixture redirects the data folder and the
 * sample client's log to temporary directories through environment variables. One test copies the
 * client into place and reads back its JSON record; the other leaves it absent and inspects the
 * error.
 */
#include "update/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "paths/paths.h"
#include "test_support/env.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora::logic {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

using test_support::ScopedEnv;

// A temporary data folder, a log for the sample client and a working directory of its own, all
// removed afterwards.
class LaunchClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(work_.path());
  }
  // Runs before the members are destroyed, so the process has already left work_ when that
  // directory is removed.
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path log() const { return log_dir_.path() / "client.log"; }

  // The sample client's line, waited for up to ten seconds.
  std::optional<nlohmann::json> client_record() const {
    for (int i = 0; i < 1000; ++i) {
      const std::string text = test_support::read_bytes(log());
      // The closing newline marks a complete record; parsing a half-written one would throw.
      if (!text.empty() && text.back() == '\n') return nlohmann::json::parse(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  TempDir data_;
  TempDir work_;
  TempDir log_dir_;
  // Members initialize in declaration order, so the directories above must come first: this line
  // and the next take their paths, the latter through log().
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  ScopedEnv client_log_{"VELMORA_SAMPLE_CLIENT_LOG", log().string()};
  fs::path old_cwd_;
  core::Application app_{core::mode::Default{}};
};

TEST_F(LaunchClientTest, StartsTheClientWithNoArgumentsInTheUpdatersDirectory) {
  const fs::path client = paths::client_executable();
  // copy_file does not create missing parent directories.
  fs::create_directories(client.parent_path());
  fs::copy_file(VELMORA_SAMPLE_CLIENT, client);

  ::testing::internal::CaptureStdout();
  auto started = launch_client(app_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Launching client...\n");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(app_.state(), core::State(core::state::Launching{}));

  // The child writes its log on its own schedule, so the record is polled for rather than read
  // once.
  auto record = client_record();
  ASSERT_TRUE(record.has_value()) << "the client wrote nothing";
  EXPECT_EQ((*record)["cwd"], work_.path().string());
  EXPECT_EQ((*record)["args"], nlohmann::json::array());
}

TEST_F(LaunchClientTest, AMissingClientIsTheLaunchErrorNamingItsPath) {
  ::testing::internal::CaptureStdout();
  auto started = launch_client(app_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Launching client...\n");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(),
            "Failed to launch child process:\n" + paths::client_executable().string());
  // get_if gives null when the error holds another alternative, so the assertion below must
  // precede the dereference.
  const auto* launch = std::get_if<error::Launch>(&started.error().value);
  ASSERT_NE(launch, nullptr);
  EXPECT_EQ(launch->error.os_code(), ENOENT);
  // Set before the attempt and kept after the failure.
  EXPECT_EQ(app_.state(), core::State(core::state::Launching{}));
}

}  // namespace
}  // namespace velmora::logic
