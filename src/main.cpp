// The updater's entry point: parse the command line, hand over to the installed copy when this
// copy runs from elsewhere, otherwise take the data folder's lock (one updater at a time) and run
// the update in place. Every run's output is also appended to the log in the data folder.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "app/arguments.h"
#include "core/application.h"
#include "core/executor.h"
#include "desktop/report.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/log_file.h"
#include "platform/process.h"
#include "program_setup.h"
#include "support/fatal.h"
#include "support/log.h"
#include "support/path_compare.h"
#include "support/path_text.h"
#include "support/quote.h"
#include "transport/client.h"
#include "update/install.h"
#include "update/launch.h"
#include "update/update_run.h"
#include "window/gui.h"

namespace {

using namespace velmora;

// The failure that ended the update, in the error dialog (on standard error without a display).
void report_failure(const logic::Error& error) {
  desktop::report_failure(error.message(), error.debug().pretty());
}

// Runs the update in this process: the update task on the executor, the window on this thread.
// Returns the exit status once the task has set the close flag and the window is gone.
int full_run(core::Mode mode, const logic::paths::DataFolder& data) {
  auto application = core::Application::create(std::move(mode));
  try {
    logic::Setup setup = program_setup();
    setup.client = &logic::http::Client::shared();
    asio::co_spawn(core::task_pool(), logic::run(application, std::move(setup), report_failure),
                   asio::detached);
  } catch (const std::exception& e) {
    support::fatal(std::string("Failed to start the update task: ") + e.what());
  }
  const int status = gui::run(application, {.pipeline_cache = data.pipeline_cache_file()});
  // Setting the close flag was the task's last act: nothing of it runs on once the pools stop.
  core::stop_pools();
  return status;
}

// Appends this run's output, from its first line on, to the log in the data folder.
void start_log(const logic::paths::DataFolder& data, platform::LogRotation rotation) {
  platform::start_log_file(data.log_file(), data.previous_log_file(), rotation);
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipes();
  const std::vector<std::string> raw = platform::process_arguments(argc, argv);
  app::Arguments arguments = app::Arguments::from_iter(raw);

  const std::string& application_path = arguments.program;
  // The data folder, looked up once: every path of this run is taken from it.
  const logic::paths::DataFolder data = logic::paths::DataFolder::find();
  const std::filesystem::path updater_path = data.updater_executable();
  platform::write_stdout("Application path: " + support::quoted(application_path) +
                         "\nUpdater path: " + support::quoted(support::path_to_utf8(updater_path)) +
                         "\n");

  if (!support::native_paths_equal(application_path, support::path_to_utf8(updater_path)) &&
      platform::can_open_regular_file(updater_path)) {
    // The installed copy's folder exists; the copy started next writes to the same log.
    start_log(data, platform::LogRotation::Keep);
    auto launched = logic::launch_updater(updater_path, std::span(raw).subspan(1));
    if (!launched) {
      support::fatal("Failed to launch updater.: " + launched.error().debug().one_line());
    }
    return 0;
  }

  // One updater at a time works in the data folder: the lock is taken before anything there is
  // read, and held until this process ends (the system releases it however the process ends).
  (void)platform::create_folders(data.data_dir());
  auto lock = platform::FileLock::try_acquire(data.lock_file());
  if (!lock && std::holds_alternative<platform::LockHeldElsewhere>(lock.error())) {
    // The updater that holds it finishes the work and starts the client.
    start_log(data, platform::LogRotation::Keep);
    platform::write_stdout("Another update is running.\n");
    return 0;
  }
  // Only the lock's holder may set an overgrown log aside.
  start_log(data, lock ? platform::LogRotation::RotatePastLimit : platform::LogRotation::Keep);
  if (!lock) {
    // A read-only data folder, say: the run goes on, and its steps report their own failures.
    support::log::note("Running without the update lock " +
                       support::quoted(support::path_to_utf8(data.lock_file())) + ": " +
                       std::get<platform::IoError>(lock.error()).message());
  }

  // Moves into the client folder that a crash cut short are finished before anything reads
  // it.
  logic::finish_interrupted_install();

  return full_run(std::move(arguments.mode), data);
}
