/*
 * Hands this process's command line over to another executable; an empty argument list is
 * tolerated, and a failed start comes back with the path.
 */
#include "logic/launch.h"

#include "platform/platform.h"

namespace velmora::logic {

std::expected<void, Error> launch_updater(const std::filesystem::path& path) {
  std::vector<std::string> arguments = platform::process_arguments();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  auto started = platform::spawn_detached(path, arguments);
  if (!started) return std::unexpected(Error(error::Launch{path, std::move(started.error())}));
  return {};
}

}  // namespace velmora::logic
