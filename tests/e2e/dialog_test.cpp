// The error dialog on a real display: a failed run shows the message in a box captioned
// "Velmora Updater" with one button, and ends, with status 1, only once the player has closed it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "x_shot.h"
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

// Starts the updater on `display` with a local install of `zip`, which fails; no GPU, so that no
// updater window opens beside the box.
pid_t start_failing_run(const std::string& display, const std::filesystem::path& home,
                        const std::string& zip, const std::filesystem::path& out_path,
                        const std::filesystem::path& err_path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);  // no GPU: no updater window
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execl(VELMORA_UPDATER_EXE, VELMORA_UPDATER_EXE, "--local", "release", "1.0", zip.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Return presses the box's one button; pressed again until the box has gone, as a key sent
// while the box is still settling on the display can be lost. False (the run killed) when the
// run did not end.
bool close_box(const std::string& display, const std::string& box, pid_t pid, int& status) {
  pid_t done = 0;
  for (int attempt = 0; attempt < 10 && done == 0; ++attempt) {
    test_support::run({"/usr/bin/xdotool", "windowfocus", "--sync", box, "key", "Return"},
                      {{"DISPLAY", display}});
    for (int i = 0; i < 20 && done == 0; ++i) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(50ms);
    }
  }
  if (done != 0) return true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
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

  const pid_t pid = start_failing_run(display, tmp.path(), zip, out_path, err_path);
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
  int waiting = 0;
  EXPECT_EQ(::waitpid(pid, &waiting, WNOHANG), 0);

  int status = 0;
  if (!close_box(display, box, pid, status)) {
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

// An X server of its own at one screen size, on a display number that it picks itself.
class OwnDisplay {
 public:
  OwnDisplay(int width, int height) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const std::string fd = std::to_string(ready[1]);
      const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
              "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A window's size and its place on the screen, as xwininfo names them.
struct Box {
  std::string id;
  int width = 0, height = 0, x = 0, y = 0;
};

std::optional<Box> find_box(const std::string& display, const std::string& name) {
  auto tree = test_support::run({"/usr/bin/xwininfo", "-root", "-tree"}, {{"DISPLAY", display}});
  std::istringstream lines(tree.out);
  const std::regex geometry(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" \"" + name + "\": ") == std::string::npos) continue;
    if (line.find(" 320x400+") != std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(line, m, geometry)) continue;
    Box box;
    std::istringstream(line) >> box.id;
    box.width = std::stoi(m[1]);
    box.height = std::stoi(m[2]);
    box.x = std::stoi(m[3]);
    box.y = std::stoi(m[4]);
    return box;
  }
  return std::nullopt;
}

std::string without_spaces(const std::string& text) {
  std::string kept;
  for (char c : text) {
    if (c != ' ' && c != '\n') kept += c;
  }
  return kept;
}

// A message with a line far wider than the screen (a deep client folder's path) is broken into
// lines that keep the box whole on a screen of 1280 x 1024 and of 800 x 600: every word is drawn,
// the box lies inside the screen, and the picture of the screen shows its corners.
TEST(ErrorDialog, WrapsALongMessageToTheScreen) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
  test_support::TempDir tmp;
  std::filesystem::path folder = tmp.path();
  for (int i = 0; i < 4; ++i)
    folder /= "Saved Games and Other Things a Player Keeps " + std::to_string(i);
  const std::string zip = (folder / "a-package-with-a-name-that-goes-on-for-a-while.zip").string();
  const std::string message =
      "Failed to read zip " + zip + ":\nNo such file or directory (os error 2)";
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1280, 1024}, Size{800, 600}}) {
    const std::string label = std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(label);
    OwnDisplay own(size.width, size.height);
    ASSERT_FALSE(own.name().empty()) << "Xvfb did not start";
    e2e::DrawnText drawn(own.name());
    ASSERT_TRUE(drawn.recording());
    const pid_t pid = start_failing_run(own.name(), tmp.path() / label, zip, tmp.path() / "out",
                                        tmp.path() / "err");
    ASSERT_GT(pid, 0);
    std::optional<Box> box;
    for (int i = 0; i < 300 && !box; ++i) {
      std::this_thread::sleep_for(50ms);
      box = find_box(own.name(), "Velmora Updater");
    }
    ASSERT_TRUE(box) << "no dialog appeared";
    std::vector<std::string> texts;
    std::string joined;
    for (int i = 0; i < 100 && joined != without_spaces(message) + "OK"; ++i) {
      std::this_thread::sleep_for(50ms);
      texts = drawn.by_owner_of(std::stoul(box->id, nullptr, 16));
      joined.clear();
      for (const std::string& text : texts) joined += without_spaces(text);
    }
    EXPECT_EQ(joined, without_spaces(message) + "OK");
    EXPECT_GT(texts.size(), 3u);  // the two lines of the message, broken, and the button
    EXPECT_GE(box->x, 0);
    EXPECT_GE(box->y, 0);
    EXPECT_LE(box->x + box->width, size.width);
    EXPECT_LE(box->y + box->height, size.height);

    auto shot = e2e::shoot(own.name());
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, size.width);
    shot->write_png(std::filesystem::path(VELMORA_SCREENSHOT_DIR) / ("dialog-" + label + ".png"));
    if (box->x >= 0 && box->y >= 0 && box->x + box->width <= size.width &&
        box->y + box->height <= size.height) {
      // The box's background at its four corners: the whole box is on the screen.
      const std::uint32_t background = shot->at(box->x + 1, box->y + 1);
      EXPECT_EQ(shot->at(box->x + box->width - 2, box->y + 1), background);
      EXPECT_EQ(shot->at(box->x + 1, box->y + box->height - 2), background);
      EXPECT_EQ(shot->at(box->x + box->width - 2, box->y + box->height - 2), background);
    }
    int status = 0;
    ASSERT_TRUE(close_box(own.name(), box->id, pid, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  }
}

}  // namespace
}  // namespace velmora
