// The updater window's start-up and frame cost with the real renderer.
//
//   gui_bench [RUNS]      (needs an X display with a Vulkan driver, e.g. Xvfb with lavapipe)
//
// Starts itself RUNS times (default 5) as a child process that runs the window, in two rounds:
// without a pipeline cache file (removed before each run), then with the file that the run before
// left (after one run that is not counted). For each run it prints the time from starting the
// process to `Ready` (the update may begin) and to the first presented frame, and the CPU time
// per frame over two seconds of drawing (the main thread, which builds and submits the frames,
// and the whole process, which with a software driver includes the rasteriser's threads). Each
// round ends with the medians and the medians of each step of the start (`gui::start_steps`: when
// it began and ended, from the process start, and how long it took; steps on other threads
// overlap those of the main thread). The last line tells whether the first frame came within the
// 150 ms goal with the cache.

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
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/application.h"
#include "window/gui.h"

extern char** environ;

namespace {

using namespace velmora;

constexpr const char* kChildVariable = "VELMORA_GUI_BENCH_START_NS";
constexpr const char* kCacheVariable = "VELMORA_GUI_BENCH_CACHE";

std::int64_t now_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The child: runs the window; a second thread measures it and then sets the close flag. Returns
// the exit status.
int run_child(std::int64_t start_ns, int report_fd, const char* cache_file) {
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
    std::snprintf(line, sizeof line, "%.3f %.3f %.1f %.1f %.1f\n", ready_ns / 1e6,
                  first_frame_ns / 1e6, frames > 0 ? main_us / frames : 0.0,
                  frames > 0 ? process_us / frames : 0.0, frames / wall_s);
    std::string report = line;
    // The start-up's steps, from the process start (the steady clock is CLOCK_MONOTONIC).
    for (const gui::StartStep& step : gui::start_steps()) {
      auto since_start = [&](std::chrono::steady_clock::time_point t) {
        return (std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() -
                start_ns) /
               1e6;
      };
      std::snprintf(line, sizeof line, "step %s %.3f %.3f\n", step.name, since_start(step.begin),
                    since_start(step.end));
      report += line;
    }
    (void)!write(report_fd, report.data(), report.size());
    app->set_close();
  });
  const int status = gui::run(app, {.pipeline_cache = cache_file});
  measure.join();
  return status;
}

struct Step {
  std::string name;
  double begin_ms, end_ms;
};

struct Run {
  double ready_ms, first_frame_ms, main_us, process_us, fps;
  std::vector<Step> steps;
};

bool run_once(const char* self, const std::string& cache_file, Run* out) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const std::string start = std::string(kChildVariable) + "=" +
                            std::to_string(now_ns(CLOCK_MONOTONIC)) + ":" +
                            std::to_string(pipe_fds[1]);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(start.c_str()));
  const std::string cache = std::string(kCacheVariable) + "=" + cache_file;
  env.push_back(const_cast<char*>(cache.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) return false;
  close(pipe_fds[1]);
  std::string report;
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) report.append(chunk, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(report.c_str(), "%lf %lf %lf %lf %lf", &out->ready_ms, &out->first_frame_ms,
                  &out->main_us, &out->process_us, &out->fps) != 5) {
    return false;
  }
  // The first time each step ended.
  for (std::size_t at = report.find("\nstep "); at != std::string::npos;
       at = report.find("\nstep ", at + 1)) {
    char name[64];
    Step step{};
    if (std::sscanf(report.c_str() + at + 6, "%63s %lf %lf", name, &step.begin_ms, &step.end_ms) !=
        3) {
      continue;
    }
    step.name = name;
    if (std::none_of(out->steps.begin(), out->steps.end(),
                     [&](const Step& s) { return s.name == step.name; })) {
      out->steps.push_back(step);
    }
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The medians of each step over `runs`: when it began and ended (from the process start) and how
// long it took, in the order of the median end.
void print_steps(const std::vector<Run>& runs) {
  struct Row {
    std::string name;
    double begin_ms, end_ms, took_ms;
  };
  std::vector<Row> rows;
  for (const Step& step : runs.front().steps) {
    std::vector<double> begins, ends, took;
    for (const Run& run : runs) {
      for (const Step& s : run.steps) {
        if (s.name != step.name) continue;
        begins.push_back(s.begin_ms);
        ends.push_back(s.end_ms);
        took.push_back(s.end_ms - s.begin_ms);
      }
    }
    rows.push_back(Row{step.name, median(begins), median(ends), median(took)});
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.end_ms < b.end_ms; });
  std::printf("  %-20s %10s %10s %10s\n", "step (medians)", "begin ms", "end ms", "took ms");
  for (const Row& row : rows) {
    std::printf("  %-20s %10.1f %10.1f %10.1f\n", row.name.c_str(), row.begin_ms, row.end_ms,
                row.took_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = std::getenv(kChildVariable)) {
    long long start = 0;
    int fd = -1;
    if (std::sscanf(child, "%lld:%d", &start, &fd) != 2) return 2;
    const char* cache = std::getenv(kCacheVariable);
    return run_child(start, fd, cache != nullptr ? cache : "");
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "gui_bench: no X display (set DISPLAY, e.g. to an Xvfb server)\n");
    return 1;
  }
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char folder[] = "/tmp/velmora-gui-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("gui_bench: mkdtemp");
    return 1;
  }
  const std::string cache_file = std::string(folder) + "/pipeline_cache";

  // Each round: the runs, their medians and the steps' medians; the first frame's median.
  auto round = [&](const char* title, bool warm) -> std::optional<double> {
    std::printf("\n%s\n", title);
    std::vector<Run> runs;
    if (warm) {
      // One run not counted leaves the cache file for the others.
      std::remove(cache_file.c_str());
      Run first{};
      if (!run_once("/proc/self/exe", cache_file, &first)) return std::nullopt;
    }
    std::printf("%-4s %12s %18s %22s %25s %8s\n", "run", "Ready (ms)", "first frame (ms)",
                "main CPU/frame (us)", "process CPU/frame (us)", "fps");
    for (int i = 1; i <= count; ++i) {
      if (!warm) std::remove(cache_file.c_str());
      Run r{};
      if (!run_once("/proc/self/exe", cache_file, &r)) {
        std::fprintf(stderr, "gui_bench: run %d failed (no window or no Vulkan device?)\n", i);
        return std::nullopt;
      }
      std::printf("%-4d %12.1f %18.1f %22.1f %25.1f %8.0f\n", i, r.ready_ms, r.first_frame_ms,
                  r.main_us, r.process_us, r.fps);
      runs.push_back(std::move(r));
    }
    auto medians = [&](auto field) {
      std::vector<double> values;
      for (const Run& r : runs) values.push_back(r.*field);
      return median(values);
    };
    const double first_median = medians(&Run::first_frame_ms);
    std::printf(
        "median: Ready %.1f ms, first frame %.1f ms, CPU per frame %.1f us (main thread), %.1f us "
        "(process)\n",
        medians(&Run::ready_ms), first_median, medians(&Run::main_us), medians(&Run::process_us));
    print_steps(runs);
    return first_median;
  };
  const std::optional<double> cold =
      round("Without a pipeline cache file (removed before each run):", false);
  const std::optional<double> warm =
      cold ? round("With the pipeline cache file of the run before:", true) : std::nullopt;
  std::remove(cache_file.c_str());
  rmdir(folder);
  if (!cold || !warm) return 1;
  std::printf("\ngoal: first frame within 150 ms with the cache: %s (%.1f ms; %.1f ms without)\n",
              *warm <= 150 ? "met" : "missed", *warm, *cold);
  return 0;
}
