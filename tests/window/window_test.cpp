// The real updater window under an X server with Mesa's software Vulkan driver: a driver
// program shows the window and moves it through the states; the test reads the window's pixels
// from the screen and checks them. The screenshots are left in the build folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "screen/image.h"
#include "test_support/cache_by_hand.h"
#include "test_support/files.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"
#include "test_support/x_screen.h"
#include "vulkan/pipeline_cache.h"

extern char** environ;

namespace velmora::gui {
namespace {

using testing::Rgb;
using testing::WindowPlace;
using testing::XScreen;

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// The window driver program as a child process, talking over pipes.
class Driver {
 public:
  // `environment` entries replace or (with an empty value) remove variables; `cache_file` is the
  // pipeline cache file it is given, if any.
  explicit Driver(const std::map<std::string, std::optional<std::string>>& environment = {},
                  const std::optional<std::filesystem::path>& cache_file = std::nullopt) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!environment.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : environment) {
      if (value) env.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string cache = cache_file ? cache_file->string() : "";
    char* argv[] = {const_cast<char*>(VELMORA_WINDOW_DRIVER), cache_file ? cache.data() : nullptr,
                    nullptr};
    if (posix_spawn(&pid_, VELMORA_WINDOW_DRIVER, &actions, nullptr, argv, envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~Driver() {
    close(in_);
    close(out_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  long pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(in_, text.data(), text.size());
  }

  // The next line from the driver, or nothing after `timeout` or at its end.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string result = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return result;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string ask(const std::string& command) {
    send(command);
    return line().value_or("(no reply)");
  }

  // Waits for the process to end; its exit status, or -1 if it did not exit normally in time.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const std::optional<int> status = wait_status(timeout);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // Waits for the process to end; its wait status, or nothing if it still runs after `timeout`.
  std::optional<int> wait_status(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      usleep(10'000);
    }
    return std::nullopt;
  }

  void signal(int number) { kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

void write_png(const std::filesystem::path& path, const std::vector<Rgb>& pixels, int width,
               int height) {
  std::filesystem::create_directories(path.parent_path());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb& p = pixels[static_cast<std::size_t>(y) * width + x];
      row[x * 3] = static_cast<png_byte>(p.r);
      row[x * 3 + 1] = static_cast<png_byte>(p.g);
      row[x * 3 + 2] = static_cast<png_byte>(p.b);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

constexpr Rgb kPanel{235, 235, 235};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBar{0, 169, 254};
constexpr const char* kTitle = "Velmora Updater";
constexpr int kWidth = 320, kHeight = 400;
// Layout in pixels at 1 pixel per point: the logo, a blank line, the heading, the status row.
constexpr int kLogoLeft = 20, kLogoTop = 8, kLogoSize = 280;
constexpr int kHeadingTop = 308, kRowTop = 331;

// A screenshot of the window.
struct Shot {
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * kWidth + x]; }
  int count(int x0, int y0, int x1, int y1, auto&& predicate) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += predicate(at(x, y)) ? 1 : 0;
    }
    return n;
  }
  // Pixels of text (dark grey on the light panel) in the band.
  int text_pixels(int y0, int y1) const {
    return count(8, y0, 312, y1, [](Rgb c) { return c.r < 180 && c.r == c.g && c.g == c.b; });
  }
};

using Environment = std::map<std::string, std::optional<std::string>>;

// Mesa's Vulkan driver hidden from the loader.
const Environment kNoVulkan{{"VK_ICD_FILENAMES", "/nonexistent/velmora-icd.json"},
                            {"VK_DRIVER_FILES", "/nonexistent/velmora-icd.json"}};

// The ways the window is drawn: Vulkan, and SDL's own 2D renderer where Vulkan cannot draw (the
// first that works, and the software renderer, which has no premultiplied blending).
struct Drawing {
  const char* name;
  Environment environment;
} const kDrawings[] = {
    {"vulkan", {}},
    {"sdl", kNoVulkan},
    {"sdl-software",
     {{"VK_ICD_FILENAMES", "/nonexistent/velmora-icd.json"},
      {"VK_DRIVER_FILES", "/nonexistent/velmora-icd.json"},
      {"SDL_RENDER_DRIVER", "software"}}},
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
      // Under CI a missing display is a failure, never a green skip.
      if (const char* ci = std::getenv("CI"); ci && *ci)
        FAIL() << "no X display (DISPLAY is not set) under CI";
      GTEST_SKIP() << "no X display (DISPLAY is not set); scripts/test starts Xvfb for this test";
    }
    ASSERT_TRUE(x_.open()) << "cannot open the X display " << std::getenv("DISPLAY");
  }

  // The window's pixels, read from the screen with the window raised above any other.
  Shot shoot(const Driver& driver, const WindowPlace& place, const std::string& name) {
    x_.raise(kTitle, driver.pid());
    // The window redraws the same picture until the state changes: once two readings agree,
    // the frames presented since the change have reached the screen.
    Shot shot{x_.grab(place.x, place.y, kWidth, kHeight)};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::vector<Rgb> again = x_.grab(place.x, place.y, kWidth, kHeight);
      const bool settled = again == shot.pixels;
      shot.pixels = std::move(again);
      if (settled) break;
    }
    if (shot.pixels.size() == std::size_t{kWidth} * kHeight) {
      write_png(std::filesystem::path(VELMORA_SCREENSHOT_DIR) / (name + ".png"), shot.pixels,
                kWidth, kHeight);
    } else {
      shot.pixels.assign(std::size_t{kWidth} * kHeight, Rgb{0, 0, 0});
      ADD_FAILURE() << "cannot read the screen";
    }
    return shot;
  }

  void shows_each_state(const Drawing& drawing);

  XScreen x_;
};

TEST_F(WindowTest, ShowsEachStateInTheCentredWindow) {
  for (const Drawing& drawing : kDrawings) {
    SCOPED_TRACE(drawing.name);
    shows_each_state(drawing);
  }
}

void WindowTest::shows_each_state(const Drawing& drawing) {
  const std::string prefix = std::string(drawing.name) + "-";
  Driver driver(drawing.environment);
  ASSERT_TRUE(driver.started());
  ASSERT_EQ(driver.line(), "ready");

  const std::optional<WindowPlace> place = x_.find(kTitle, driver.pid());
  ASSERT_TRUE(place.has_value()) << "no window titled " << kTitle;
  EXPECT_TRUE(place->viewable);
  EXPECT_EQ(place->width, kWidth);
  EXPECT_EQ(place->height, kHeight);
  // Centred on the primary display's full bounds: left + width / 2 - 160, top + height / 2 - 200.
  EXPECT_EQ(place->x, x_.width() / 2 - 160);
  EXPECT_EQ(place->y, x_.height() / 2 - 200);

  const std::optional<testing::WindowHints> hints = x_.hints(kTitle, driver.pid());
  ASSERT_TRUE(hints.has_value());
  EXPECT_EQ(hints->icon_width, 420) << "the logo is the window's icon";
  EXPECT_EQ(hints->icon_height, 420);
  EXPECT_TRUE(hints->has_decorations_hint && hints->decorations == 0) << "borderless";
  EXPECT_EQ(hints->min_width, kWidth) << "not resizable";
  EXPECT_EQ(hints->max_width, kWidth) << "not resizable";
  EXPECT_EQ(hints->min_height, kHeight) << "not resizable";
  EXPECT_EQ(hints->max_height, kHeight) << "not resizable";

  // The logo, compared with the asset composited on the panel, at points inside flat areas.
  {
    ASSERT_EQ(driver.ask("state launching"), "shown");
    Shot shot = shoot(driver, *place, prefix + "launching");
    const Image logo = load_png();
    auto expected = [&](float u, float v) {
      const std::size_t i = (static_cast<std::size_t>(v * logo.height) * logo.width +
                             static_cast<std::size_t>(u * logo.width)) *
                            4;
      const double a = logo.rgba[i + 3] / 255.0;
      auto mix = [&](int c) { return static_cast<int>(c * a + 235 * (1 - a) + 0.5); };
      return Rgb{mix(logo.rgba[i]), mix(logo.rgba[i + 1]), mix(logo.rgba[i + 2])};
    };
    for (auto [u, v] : std::array<std::pair<float, float>, 6>{{{0.02f, 0.02f},
                                                               {0.5f, 0.27f},
                                                               {0.5f, 0.06f},
                                                               {0.5f, 0.45f},
                                                               {0.3f, 0.6f},
                                                               {0.5f, 0.9f}}}) {
      const int x = kLogoLeft + static_cast<int>(u * kLogoSize);
      const int y = kLogoTop + static_cast<int>(v * kLogoSize);
      EXPECT_TRUE(near(shot.at(x, y), expected(u, v), 10))
          << "logo at " << u << ", " << v << ": " << shot.at(x, y) << " expected "
          << expected(u, v);
    }
    EXPECT_EQ(shot.at(2, 2), kPanel);
    EXPECT_EQ(shot.at(317, 397), kPanel);
    EXPECT_GT(shot.text_pixels(kHeadingTop, kHeadingTop + 20), 20) << "heading";
    EXPECT_EQ(shot.count(8, kRowTop, 312, kRowTop + 18, [](Rgb c) { return c == kPanel; }),
              304 * 18)
        << "nothing under the heading";
  }

  {
    ASSERT_EQ(driver.ask("state checking"), "shown");
    Shot shot = shoot(driver, *place, prefix + "checking");
    EXPECT_EQ(shot.at(160, 390), kPanel);
    EXPECT_GT(shot.text_pixels(kHeadingTop, kHeadingTop + 20), 20) << "heading";
  }

  {
    ASSERT_EQ(driver.ask("state downloading 50 100"), "shown");
    Shot shot = shoot(driver, *place, prefix + "downloading");
    EXPECT_GT(shot.text_pixels(kHeadingTop, kHeadingTop + 20), 20) << "heading";
    // Above the percentage's digits: the fill over the left half of the white track.
    const int y = kRowTop + 2;
    for (int x = 10; x < 158; ++x) ASSERT_EQ(shot.at(x, y), kBar) << "fill at x " << x;
    for (int x = 163; x < 310; ++x) ASSERT_EQ(shot.at(x, y), kWhite) << "track at x " << x;
    EXPECT_EQ(shot.at(50, kRowTop + 9), kBar);
    EXPECT_EQ(shot.at(270, kRowTop + 9), kWhite);
    EXPECT_EQ(shot.at(160, kRowTop - 2), kPanel);
    EXPECT_EQ(shot.at(160, kRowTop + 24), kPanel);
    // The 0.5-point outline along the track's edges, right of the fill: one pixel of grey at
    // half alpha (lighter than the full grey), with white inside it.
    const Rgb outline = shot.at(270, kRowTop);
    EXPECT_TRUE(outline.r == outline.g && outline.g == outline.b && outline.r > 150 &&
                outline.r < 215)
        << "outline " << outline;
    for (auto [x, y] : std::array<std::pair<int, int>, 4>{
             {{200, kRowTop}, {270, kRowTop + 17}, {311, kRowTop + 9}, {311, kRowTop + 2}}}) {
      EXPECT_EQ(shot.at(x, y), outline) << "outline at " << x << ", " << y;
    }
    for (auto [x, y] : std::array<std::pair<int, int>, 3>{
             {{270, kRowTop + 1}, {270, kRowTop + 16}, {310, kRowTop + 9}}}) {
      EXPECT_EQ(shot.at(x, y), kWhite) << "inside the outline at " << x << ", " << y;
    }
    EXPECT_EQ(shot.at(312, kRowTop + 9), kPanel) << "right of the track";
    // The percentage's text stands on the bar.
    EXPECT_GT(
        shot.count(130, kRowTop, 190, kRowTop + 18, [](Rgb c) { return c != kBar && c != kWhite; }),
        20)
        << "50%";
  }

  {
    ASSERT_EQ(driver.ask("state installing 1 0 1"), "shown");
    Shot shot = shoot(driver, *place, prefix + "installing");
    const Rgb tick{66, 150, 250};  // the light theme's check mark
    const bool ticked[] = {true, false, true};
    for (int i = 0; i < 3; ++i) {
      const int top = kRowTop + i * 21;
      const int marks = shot.count(8, top, 26, top + 18, [&](Rgb c) { return near(c, tick, 40); });
      EXPECT_EQ(marks > 5, ticked[i]) << "checkbox " << i << ": " << marks << " tick pixels";
      EXPECT_GT(shot.count(30, top, 200, top + 18,
                           [](Rgb c) { return c.r < 180 && c.r == c.g && c.g == c.b; }),
                10)
          << "label " << i;
    }
  }

  const std::string frames = driver.ask("frames");
  driver.send("close 0");
  EXPECT_EQ(driver.wait_exit(), 0) << frames;
}

TEST_F(WindowTest, ExitsWithTheApplicationsStatus) {
  Driver driver;
  ASSERT_TRUE(driver.started());
  ASSERT_EQ(driver.line(), "ready");
  ASSERT_EQ(driver.ask("state checking"), "shown");
  driver.send("close 1");
  EXPECT_EQ(driver.wait_exit(), 1);
}

TEST_F(WindowTest, IgnoresCloseRequests) {
  Driver driver;
  ASSERT_TRUE(driver.started());
  ASSERT_EQ(driver.line(), "ready");
  ASSERT_EQ(driver.ask("state checking"), "shown");
  ASSERT_TRUE(x_.request_close(kTitle, driver.pid()));
  // The loop goes on drawing: a later state still reaches the screen.
  ASSERT_EQ(driver.ask("state launching"), "shown");
  EXPECT_FALSE(driver.wait_status(std::chrono::milliseconds(300)).has_value());
  EXPECT_TRUE(x_.find(kTitle, driver.pid()).has_value());
  driver.send("close 0");
  EXPECT_EQ(driver.wait_exit(), 0);
}

TEST_F(WindowTest, EndsOnTerminationSignal) {
  // A termination signal keeps its default action; it is not turned into an ignored close
  // request.
  Driver driver;
  ASSERT_TRUE(driver.started());
  ASSERT_EQ(driver.line(), "ready");
  driver.signal(SIGTERM);
  const std::optional<int> status = driver.wait_status(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// Under the Khronos validation layer a run through every state, hidden and shown again, resized
// (so the swapchain is made again) and the close leaves the layer nothing to report: each object is
// released, children before parents, once the device is idle.
TEST_F(WindowTest, ReleasesEverythingItMadeWhenItCloses) {
  if (!std::filesystem::exists(
          "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json")) {
    VELMORA_CANNOT_RUN(
        "no Vulkan validation layer (scripts/setup installs vulkan-validationlayers)");
  }
  test_support::TempDir tmp;
  const std::filesystem::path settings = tmp.path() / "vk_layer_settings.txt";
  const std::filesystem::path log = tmp.path() / "validation.txt";
  test_support::write_bytes(settings,
                            "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                            "khronos_validation.report_flags = error,warn,perf\n"
                            "khronos_validation.log_filename = " +
                                log.string() + "\n");

  Driver driver({{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                 {"VK_LAYER_SETTINGS_PATH", settings.string()}});
  ASSERT_TRUE(driver.started());
  ASSERT_EQ(driver.line(), "ready");
  for (const char* state : {"state checking", "state downloading 50 100", "state installing 1 0 1",
                            "state launching"}) {
    ASSERT_EQ(driver.ask(state), "shown") << state;
  }
  // Hidden and shown again: the frames skipped meanwhile leave nothing half done.
  ASSERT_TRUE(x_.hide(kTitle, driver.pid()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(x_.show(kTitle, driver.pid()));
  ASSERT_EQ(driver.ask("state checking"), "shown");
  // A surface of another size: the swapchain is made again, twice.
  ASSERT_TRUE(x_.resize(kTitle, driver.pid(), 300, 380));
  ASSERT_EQ(driver.ask("state downloading 20 100"), "shown");
  ASSERT_TRUE(x_.resize(kTitle, driver.pid(), kWidth, kHeight));
  ASSERT_EQ(driver.ask("state launching"), "shown");
  driver.send("close 0");
  EXPECT_EQ(driver.wait_exit(), 0);

  // The layer makes its log when the instance is created: no log, no layer.
  ASSERT_TRUE(std::filesystem::exists(log)) << "the validation layer was not loaded";
  EXPECT_EQ(test_support::read_bytes(log), "");
}

// A window that is minimised and hidden is not drawn, yet the loop goes on: it still sees the
// close flag, and once the window is shown again it shows the state of the moment. With either
// way of drawing.
TEST_F(WindowTest, SkipsFramesWhileHiddenAndComesBack) {
  for (const Drawing& drawing : kDrawings) {
    SCOPED_TRACE(drawing.name);
    Driver driver(drawing.environment);
    ASSERT_TRUE(driver.started());
    ASSERT_EQ(driver.line(), "ready");
    ASSERT_EQ(driver.ask("state checking"), "shown");
    ASSERT_TRUE(x_.hide(kTitle, driver.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string hidden = driver.ask("frames");
    ASSERT_EQ(driver.ask("set downloading 10 100"), "set");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(driver.ask("frames"), hidden) << "frames drawn while hidden";

    ASSERT_TRUE(x_.show(kTitle, driver.pid()));
    ASSERT_EQ(driver.ask("state downloading 50 100"), "shown");
    const std::optional<WindowPlace> place = x_.find(kTitle, driver.pid());
    ASSERT_TRUE(place.has_value() && place->viewable);
    Shot shot = shoot(driver, *place, std::string(drawing.name) + "-shown-again");
    EXPECT_EQ(shot.at(50, kRowTop + 9), kBar);
    EXPECT_EQ(shot.at(270, kRowTop + 9), kWhite);

    // Hidden again, the close flag still ends the loop at once.
    ASSERT_TRUE(x_.hide(kTitle, driver.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    driver.send("close 0");
    EXPECT_EQ(driver.wait_exit(std::chrono::seconds(2)), 0);
  }
}

// The number of frames the driver reports.
std::uint64_t frames(Driver& driver) {
  const std::string reply = driver.ask("frames");
  return reply.starts_with("frames ") ? std::stoull(reply.substr(7)) : ~std::uint64_t{0};
}

// Waits up to `limit` for the frame count to pass `count`; the count then.
std::uint64_t frames_after(Driver& driver, std::uint64_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t now = frames(driver);
  while (now == count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = frames(driver);
  }
  return now;
}

// While nothing changes the window draws nothing (at most a few frames a second, far below any
// display's refresh rate, where it used to draw without pause); a new state, an exposure and
// pointer input each bring frames again, and an exposed window shows the picture of the moment.
// With either way of drawing. The bounds are generous: this checks when frames are drawn, not
// how fast.
TEST_F(WindowTest, DrawsOnlyWhenThePictureChanges) {
  constexpr std::uint64_t kRestingFrames = 5;  // in a second of a steady state
  constexpr auto kPrompt = std::chrono::seconds(2);
  for (const Drawing& drawing : kDrawings) {
    SCOPED_TRACE(drawing.name);
    const std::string prefix = std::string(drawing.name) + "-resting-";
    Driver driver(drawing.environment);
    ASSERT_TRUE(driver.started());
    ASSERT_EQ(driver.line(), "ready");
    ASSERT_EQ(driver.ask("state downloading 500 1000"), "shown");
    const std::optional<WindowPlace> place = x_.find(kTitle, driver.pid());
    ASSERT_TRUE(place.has_value());

    const std::uint64_t steady = frames(driver);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t rested = frames(driver);
    EXPECT_LE(rested - steady, kRestingFrames) << "frames drawn in a second of a steady state";

    // A new state: drawn without any event to wake the window, and then it rests again.
    ASSERT_EQ(driver.ask("set downloading 600 1000"), "set");
    const std::uint64_t changed = frames_after(driver, rested, kPrompt);
    EXPECT_GT(changed, rested) << "no frame after the state changed";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t after_change = frames(driver);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(frames(driver) - after_change, kRestingFrames) << "frames after the change";

    // Hidden and shown again with the state unchanged: the exposed window is drawn again, with
    // the bar at 60 %: its fill ends at 8 + 0.6 x 304 = 190.4 pixels.
    ASSERT_TRUE(x_.hide(kTitle, driver.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t hidden = frames(driver);
    ASSERT_TRUE(x_.show(kTitle, driver.pid()));
    EXPECT_GT(frames_after(driver, hidden, kPrompt), hidden) << "no frame after the exposure";
    {
      Shot shot = shoot(driver, *place, prefix + "exposed");
      for (int x = 10; x < 189; ++x) ASSERT_EQ(shot.at(x, kRowTop + 2), kBar) << "fill at x " << x;
      for (int x = 192; x < 310; ++x) {
        ASSERT_EQ(shot.at(x, kRowTop + 2), kWhite) << "track at x " << x;
      }
    }

    // Pointer input: frames follow (the GUI answers input in the frames after the one that saw
    // it), then the window rests again.
    const std::uint64_t resting = frames(driver);
    ASSERT_TRUE(x_.move_pointer(kTitle, driver.pid(), 17, kRowTop + 9));
    ASSERT_TRUE(x_.move_pointer(kTitle, driver.pid(), 40, kRowTop + 9));
    const std::uint64_t moved = frames_after(driver, resting, kPrompt);
    EXPECT_GT(moved, resting) << "no frame after the pointer moved";
    ASSERT_TRUE(x_.move_pointer(kTitle, driver.pid(), -50, -50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t after_input = frames(driver);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(frames(driver) - after_input, kRestingFrames) << "frames after the input";

    driver.send("close 0");
    EXPECT_EQ(driver.wait_exit(), 0);
  }
}

// The pipeline cache in the data folder: written after a run that drew with Vulkan, taken by the
// next, and where the file holds anything but a whole cache of the device's driver, ignored (the
// window still starts and draws) and replaced by a good one.
TEST_F(WindowTest, KeepsThePipelineCacheOfTheDriverAndIgnoresAnyOther) {
  test_support::TempDir data;
  const std::filesystem::path file = data.path() / "pipeline_cache";
  // A run that reaches `Ready`, draws a state and closes; what it found in the file.
  auto run = [&](const std::string& name) {
    Driver driver({}, file);
    EXPECT_TRUE(driver.started());
    EXPECT_EQ(driver.line(), "ready") << name;
    EXPECT_EQ(driver.ask("state downloading 50 100"), "shown") << name;
    const std::optional<WindowPlace> place = x_.find(kTitle, driver.pid());
    EXPECT_TRUE(place.has_value()) << name;
    if (place) {
      Shot shot = shoot(driver, *place, "cache-" + name);
      EXPECT_EQ(shot.at(50, kRowTop + 9), kBar) << name;
      EXPECT_EQ(shot.at(270, kRowTop + 9), kWhite) << name;
    }
    const std::string found = driver.ask("cache");
    driver.send("close 0");
    EXPECT_EQ(driver.wait_exit(), 0) << name;
    return found;
  };
  auto bytes_of = [](const std::filesystem::path& path) {
    const std::string text = test_support::read_bytes(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  auto text_of = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };

  EXPECT_EQ(run("first"), "cache none");
  ASSERT_TRUE(std::filesystem::exists(file)) << "no cache written after the first frame";
  const std::vector<std::uint8_t> good = bytes_of(file);
  const std::optional<std::span<const std::uint8_t>> data_of_good = cache_data_in(good);
  ASSERT_TRUE(data_of_good.has_value()) << "not a whole cache file";
  const std::vector<std::uint8_t> driver_data(data_of_good->begin(), data_of_good->end());
  ASSERT_GE(driver_data.size(), 32u) << "no VkPipelineCacheHeaderVersionOne";
  EXPECT_EQ(good, testing::cache_file_by_hand(driver_data))
      << "not the driver's data and its CRC-32";

  EXPECT_EQ(run("again"), "cache taken");
  EXPECT_EQ(bytes_of(file), good);

  // Cache data like the driver's with one field of its header changed, in a whole file.
  auto foreign = [&](std::size_t at) {
    std::vector<std::uint8_t> data = driver_data;
    data[at] ^= 0x5a;
    return testing::cache_file_by_hand(data);
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> content;
  } bad[] = {
      {"damaged",
       [&] {
         std::vector<std::uint8_t> damaged = good;
         damaged[damaged.size() / 2] ^= 0x01;
         return damaged;
       }()},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 20)},
      {"empty", {}},
      {"header-size", foreign(0)},
      {"header-version", foreign(4)},
      {"vendor", foreign(8)},
      {"device", foreign(12)},
      {"uuid", foreign(16 + 7)},
      {"driver-data-without-crc", driver_data},
      {"not-a-cache", std::vector<std::uint8_t>(4096, 0xff)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    test_support::write_bytes(file, text_of(c.content));
    EXPECT_EQ(run(c.name), "cache ignored");
    const std::vector<std::uint8_t> replaced = bytes_of(file);
    const auto replaced_data = cache_data_in(replaced);
    ASSERT_TRUE(replaced_data.has_value()) << "not replaced by a whole cache file";
    EXPECT_TRUE(std::equal(driver_data.begin(), driver_data.begin() + 32, replaced_data->begin()))
        << "not the driver's header";
    EXPECT_FALSE(std::filesystem::exists(data.path() / "pipeline_cache.tmp"));
  }
}

// A run with its pipeline cache at `file`, which cannot be kept: the window starts, draws and
// closes with the application's status, and nothing is made in the cache's place.
void expect_runs_without_keeping_the_cache(const std::filesystem::path& file) {
  Driver driver({}, file);
  ASSERT_TRUE(driver.started());
  ASSERT_EQ(driver.line(), "ready");
  ASSERT_EQ(driver.ask("state launching"), "shown");
  EXPECT_EQ(driver.ask("cache"), "cache none");
  driver.send("close 1");
  EXPECT_EQ(driver.wait_exit(), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A data folder where the cache cannot be kept fails nothing.
TEST_F(WindowTest, StartsAndDrawsWhereThePipelineCacheCannotBeKept) {
  test_support::TempDir tmp;
  const std::filesystem::path a_file = tmp.path() / "a-file";
  test_support::write_bytes(a_file, "not a folder");
  {
    SCOPED_TRACE("the folder does not exist");
    expect_runs_without_keeping_the_cache(tmp.path() / "missing" / "pipeline_cache");
  }
  {
    SCOPED_TRACE("the folder is a file");
    expect_runs_without_keeping_the_cache(a_file / "pipeline_cache");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "missing")) << "a folder was made";
  EXPECT_EQ(test_support::read_bytes(a_file), "not a folder");
}

// Nor does a data folder that cannot be written (the system lets root write there: the
// unprivileged pass of scripts/test runs this).
TEST_F(WindowTest, StartsAndDrawsWhereThePipelineCacheFolderIsReadOnly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into a read-only folder";
  test_support::TempDir tmp;
  const std::filesystem::path read_only = tmp.path() / "read-only";
  std::filesystem::create_directory(read_only);
  std::filesystem::permissions(
      read_only, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  expect_runs_without_keeping_the_cache(read_only / "pipeline_cache");
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_empty(read_only));
}

// Only without a display that can be reached does no window appear: `Ready` is still set and
// the close flag ends the process with the application's status.
TEST_F(WindowTest, FallsBackToNoWindowWithoutADisplay) {
  int missing = 4242;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(missing))) ++missing;
  struct Case {
    const char* name;
    Environment environment;
  } cases[] = {
      {"no display", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}},
      {"a display that is not there",
       {{"DISPLAY", ":" + std::to_string(missing)}, {"WAYLAND_DISPLAY", std::nullopt}}},
  };
  for (const Case& c : cases) {
    for (int status : {0, 1}) {
      Driver driver(c.environment);
      ASSERT_TRUE(driver.started());
      ASSERT_EQ(driver.line(), "ready") << c.name;
      EXPECT_FALSE(x_.find(kTitle, driver.pid()).has_value()) << c.name;
      EXPECT_EQ(driver.ask("frames"), "frames 0") << c.name;
      driver.send("close " + std::to_string(status));
      EXPECT_EQ(driver.wait_exit(), status) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::gui
