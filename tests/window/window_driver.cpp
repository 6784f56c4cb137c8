// Runs the real updater window and lets a test drive it over standard input and output.
//
//   gui_window_driver [PIPELINE_CACHE_FILE]
//
// Replies "ready" once the window has set `Ready`, then reads one command per line:
//   state checking | state downloading D T | state installing A B C | state launching
//       sets the state and replies "shown" once frames drawn after the change were presented and
//       the window rests again ("no frame" if none came within 10 s)
//   set checking | set downloading D T | ...
//       sets the state and replies "set" at once, without waiting for frames
//   frames                  replies "frames N" with the number of presented frames
//   cache                   replies "cache none", "cache taken" or "cache ignored": what the
//                           start found in the pipeline cache file ("cache unread" before it
//                           read it, or with no file given)
//   close STATUS            sets the exit status and the close flag; the process exits with it

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/application.h"
#include "window/gui.h"

namespace {

using namespace velmora;

void reply(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// Waits until a frame was presented after the first `start` and the window has stopped drawing
// (it draws until a frame has shown the latest state, then rests); false if no frame came.
bool wait_for_fresh_frames(std::uint64_t start) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gui::presented_frames() == start) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A window that never rests is let go after a while (the tests count its frames).
  const auto rest_limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (std::uint64_t seen = 0;
       seen != gui::presented_frames() && std::chrono::steady_clock::now() < rest_limit;) {
    seen = gui::presented_frames();
    // Also gives the X server time to take the presented image.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void drive(std::shared_ptr<core::Application> app) {
  while (!(app->state() == core::State{core::state::Ready{}})) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reply("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "state" || command == "set") {
      const std::uint64_t before = gui::presented_frames();
      std::string which;
      in >> which;
      if (which == "checking") {
        app->set_state(core::state::CheckingUpdates{});
      } else if (which == "downloading") {
        core::state::Downloading d;
        in >> d.downloaded >> d.total;
        app->set_state(d);
      } else if (which == "installing") {
        core::state::Installing i;
        in >> i.write_archive >> i.update_database >> i.decompress_update;
        app->set_state(i);
      } else if (which == "launching") {
        app->set_state(core::state::Launching{});
      }
      if (command == "set") {
        reply("set");
        continue;
      }
      reply(wait_for_fresh_frames(before) ? "shown" : "no frame");
    } else if (command == "frames") {
      reply("frames " + std::to_string(gui::presented_frames()));
    } else if (command == "cache") {
      std::string found = "unread";
      for (const gui::StartStep& step : gui::start_steps()) {
        for (const char* outcome : {"none", "taken", "ignored"}) {
          if (step.name == "pipeline_cache_" + std::string(outcome)) found = outcome;
        }
      }
      reply("cache " + found);
    } else if (command == "close") {
      int status = 0;
      in >> status;
      app->set_exit_status(status);
      app->set_close();
      return;
    }
  }
  // The test went away: end like a finished update.
  app->set_close();
}

}  // namespace

int main(int argc, char** argv) {
  auto app = core::Application::create(core::Mode{core::mode::Default{}});
  std::thread driver(drive, app);
  const int status = gui::run(app, {.pipeline_cache = argc > 1 ? argv[1] : ""});
  driver.join();  // it ends once it has set the close flag
  return status;
}
