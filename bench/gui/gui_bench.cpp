// The updater window's start-up and frame cost with the real renderer.
//
//   gui_bench [RUNS]      (needs an X display with a Vulkan driver, e.g. Xvfb with lavapipe)
//
// Starts itself RUNS times (default 5) as a child process that runs the window. For each run it
// prints the time from starting the process to `Ready` (the update may begin) and to the first
// presented frame, and the CPU time per
// frame over two seconds of drawing (the main thread, which builds and submits the frames, and
// the whole process, which with a software driver includes the rasteriser's threads). The last
// lines give the medians and whether the first frame came within the 150 ms goal.

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/application.h"
#include "gui/gui.h"

extern char** environ;

namespace {

using namespace velmora;

constexpr const char* kChildVariable = "VELMORA_GUI_BENCH_START_NS";

std::int64_t now_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The child: runs the window; a second thread measures it and then sets the close flag. Returns
// the exit status.
int run_child(std::int64_t start_ns, int report_fd) {
  clockid_t main_clock;
  pthread_getcpuclockid(pthread_self(), &main_clock);
  auto app = core::Application::create(core::Mode{core::mode::Default{}});
  std::thread measure([app, start_ns, report_fd, main_clock] {
    while (!std::holds_alternative<core::state::Ready>(app->state())) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::int64_t ready_ns = now_ns(CLOCK_MONOTONIC) - start_ns;
    while (gui::presented_frames() < 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::int64_t first_frame_ns = now_ns(CLOCK_MONOTONIC) - start_ns;

    app->set_state(core::state::Downloading{0, 1000});
    const std::uint64_t frames0 = gui::presented_frames();
    const std::int64_t main0 = now_ns(main_clock);
    const std::int64_t process0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    const std::int64_t wall0 = now_ns(CLOCK_MONOTONIC);
    for (std::uint64_t done = 0; done <= 1000; done += 5) {
      app->set_state(core::state::Downloading{done, 1000});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double frames = static_cast<double>(gui::presented_frames() - frames0);
    const double main_us = (now_ns(main_clock) - main0) / 1e3;
    const double process_us = (now_ns(CLOCK_PROCESS_CPUTIME_ID) - process0) / 1e3;
    const double wall_s = (now_ns(CLOCK_MONOTONIC) - wall0) / 1e9;

    char line[256];
    const int n = std::snprintf(line, sizeof line, "%.3f %.3f %.1f %.1f %.1f\n", ready_ns / 1e6,
                                first_frame_ns / 1e6, frames > 0 ? main_us / frames : 0.0,
                                frames > 0 ? process_us / frames : 0.0, frames / wall_s);
    (void)!write(report_fd, line, static_cast<std::size_t>(n));
    app->set_close();
  });
  const int status = gui::run(app);
  measure.join();
  return status;
}

struct Run {
  double ready_ms, first_frame_ms, main_us, process_us, fps;
};

bool run_once(const char* self, Run* out) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const std::string start = std::string(kChildVariable) + "=" +
                            std::to_string(now_ns(CLOCK_MONOTONIC)) + ":" +
                            std::to_string(pipe_fds[1]);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(start.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) return false;
  close(pipe_fds[1]);
  char buffer[256] = {};
  std::size_t used = 0;
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer + used, sizeof buffer - 1 - used)) > 0) used += n;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::sscanf(buffer, "%lf %lf %lf %lf %lf", &out->ready_ms, &out->first_frame_ms,
                     &out->main_us, &out->process_us, &out->fps) == 5;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = std::getenv(kChildVariable)) {
    long long start = 0;
    int fd = -1;
    if (std::sscanf(child, "%lld:%d", &start, &fd) != 2) return 2;
    return run_child(start, fd);
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "gui_bench: no X display (set DISPLAY, e.g. to an Xvfb server)\n");
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> ready, first, main_cpu, process_cpu;
  std::printf("%-4s %12s %18s %22s %25s %8s\n", "run", "Ready (ms)", "first frame (ms)",
              "main CPU/frame (us)", "process CPU/frame (us)", "fps");
  for (int i = 1; i <= runs; ++i) {
    Run r{};
    if (!run_once("/proc/self/exe", &r)) {
      std::fprintf(stderr, "gui_bench: run %d failed (no window or no Vulkan device?)\n", i);
      return 1;
    }
    std::printf("%-4d %12.1f %18.1f %22.1f %25.1f %8.0f\n", i, r.ready_ms, r.first_frame_ms,
                r.main_us, r.process_us, r.fps);
    ready.push_back(r.ready_ms);
    first.push_back(r.first_frame_ms);
    main_cpu.push_back(r.main_us);
    process_cpu.push_back(r.process_us);
  }
  const double first_median = median(first);
  std::printf(
      "median: Ready %.1f ms, first frame %.1f ms, CPU per frame %.1f us (main thread), %.1f us "
      "(process)\n",
      median(ready), first_median, median(main_cpu), median(process_cpu));
  std::printf("goal: first frame within 150 ms: %s\n", first_median <= 150 ? "met" : "missed");
  return 0;
}
