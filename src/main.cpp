// The updater's entry point: parse the command line, hand over to the installed copy when this
// copy runs from elsewhere, otherwise run the update in place.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "core/application.h"
#include "core/executor.h"
#include "gui/gui.h"
#include "logic/install.h"
#include "logic/launch.h"
#include "logic/paths/paths.h"
#include "logic/run.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/fatal.h"
#include "support/path_compare.h"
#include "support/path_text.h"
#include "support/quote.h"

namespace {

using namespace velmora;

// Runs the update in this process: the update task on the executor, the window on this thread.
// Returns the exit status once the task has set the close flag and the window is gone.
int full_run(core::Mode mode) {
  auto application = core::Application::create(std::move(mode));
  try {
    asio::co_spawn(core::task_pool(), logic::run(application), asio::detached);
  } catch (const std::exception& e) {
    support::fatal(std::string("Failed to start the update task: ") + e.what());
  }
  const int status = gui::run(std::move(application));
  // Setting the close flag was the task's last act: nothing of it runs on once the pools stop.
  core::stop_pools();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipes();
  const std::vector<std::string> raw = platform::process_arguments(argc, argv);
  app::Arguments arguments = app::Arguments::from_iter(raw);

  const std::string& application_path = arguments.program;
  const std::filesystem::path updater_path = logic::paths::updater_executable();
  platform::write_stdout("Application path: " + support::quoted(application_path) +
                         "\nUpdater path: " + support::quoted(support::path_to_utf8(updater_path)) +
                         "\n");

  if (!support::native_paths_equal(application_path, support::path_to_utf8(updater_path)) &&
      platform::can_open_regular_file(updater_path)) {
    auto launched = logic::launch_updater(updater_path, std::span(raw).subspan(1));
    if (!launched) {
      support::fatal("Failed to launch updater.: " + launched.error().debug().one_line());
    }
    return 0;
  }

  // Moves into the client folder that a crash cut short are finished before anything reads it.
  logic::finish_interrupted_install();
  return full_run(std::move(arguments.mode));
}
