// The error dialog on a real display: a failed run shows the message in a box captioned
// "Velmora Updater" with one button, and ends, with status 1, only once the player has closed it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "x_text.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The id of a window with this exact name, or "" when there is none. The updater's own window
// (320x400, made and dropped again when there is no GPU) does not count.
std::string find_dialog(const std::string& display, const std::string& name) {
  auto tree = test_support::run({"/usr/bin/xwininfo", "-root", "-tree"}, {{"DISPLAY", display}});
  std::istringstream lines(tree.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" \"" + name + "\": ") == std::string::npos) continue;
    if (line.find(" 320x400+") != std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    return id;
  }
  return "";
}

TEST(ErrorDialog, IsShownAndTheRunEndsOnceItIsClosed) {
  const char* display_env = std::getenv("VELMORA_TEST_DISPLAY");
  if (display_env == nullptr || *display_env == '\0') {
    // Under CI a missing display is a failure, never a green skip.
    if (const char* ci = std::getenv("CI"); ci && *ci) FAIL() << "no VELMORA_TEST_DISPLAY under CI";
    GTEST_SKIP() << "needs VELMORA_TEST_DISPLAY (scripts/test starts Xvfb)";
  }
  const std::string display = display_env;
  test_support::TempDir tmp;
  const std::string zip = (tmp.path() / "missing.zip").string();
  const auto out_path = tmp.path() / "out";
  const auto err_path = tmp.path() / "err";
  // What the box draws is read from the X server as it is drawn.
  e2e::DrawnText drawn(display);
  ASSERT_TRUE(drawn.recording()) << "the X server records no requests (RECORD extension)";

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    ::setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);  // no GPU: no updater window
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execl(VELMORA_UPDATER_EXE, VELMORA_UPDATER_EXE, "--local", "release", "1.0", zip.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);

  std::string box;
  for (int i = 0; i < 300 && box.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    box = find_dialog(display, "Velmora Updater");
  }
  ASSERT_FALSE(box.empty()) << "no dialog appeared";

  // The message, a line of text per line, and one button, "OK": all that the box draws.
  const std::vector<std::string> expected = {"Failed to read zip " + zip + ":",
                                             "No such file or directory (os error 2)", "OK"};
  const unsigned long box_id = std::stoul(box, nullptr, 16);
  std::vector<std::string> texts;
  for (int i = 0; i < 100 && texts.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(50ms);
    texts = drawn.by_owner_of(box_id);
  }
  EXPECT_EQ(texts, expected);

  // The run waits while the box is open.
  std::this_thread::sleep_for(500ms);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);

  // Return presses the box's one button; pressed again until the box has gone, as a key sent
  // while the box is still settling on the display can be lost.
  pid_t done = 0;
  for (int attempt = 0; attempt < 10 && done == 0; ++attempt) {
    test_support::run({"/usr/bin/xdotool", "windowfocus", "--sync", box, "key", "Return"},
                      {{"DISPLAY", display}});
    for (int i = 0; i < 20 && done == 0; ++i) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(50ms);
    }
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the updater did not end after the dialog was closed";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Shown in the box, so nothing on standard error, but in the log as the player read it; and
  // the client was not started.
  EXPECT_EQ(test_support::read_bytes(err_path), "");
  const std::string log =
      test_support::read_bytes(tmp.path() / "godot" / "app_userdata" / "Velmora" / "updater.log");
  EXPECT_NE(log.find("Z Error shown: Failed to read zip " + zip +
                     ":\\nNo such file or directory (os error 2)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(test_support::read_bytes(out_path).find("Launching client"), std::string::npos);
}

}  // namespace
}  // namespace velmora
