/*
 * Starts the updater or the client as a detached process and turns a failed start into a Launch
 * error that carries the path tried.
 */
#include "update/launch.h"

#include "paths/paths.h"
#include "platform/console.h"
#include "platform/process.h"

namespace velmora::logic {

std::expected<void, Error> launch_updater(const std::filesystem::path& path,
                                          std::span<const std::string> arguments) {
  auto started = platform::spawn_detached(path, arguments);
  if (!started) return std::unexpected(Error(error::Launch{path, std::move(started.error())}));
  return {};
}

std::expected<void, Error> launch_client(core::Application& app) {
  platform::write_stdout("Launching client...\n");
  // Set before the spawn: nothing here sets it back when the start fails.
  app.set_state(core::state::Launching{});
  std::filesystem::path client = paths::client_executable();
  auto started = platform::spawn_detached(client, {});
  if (!started) return std::unexpected(Error(error::Launch{client, std::move(started.error())}));
  return {};
}

}  // namespace velmora::logic
