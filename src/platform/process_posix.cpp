#include <spawn.h>

#include <fstream>
#include <iterator>

#include "platform/process.h"

extern char** environ;

namespace velmora::platform {

std::vector<std::string> process_arguments() {
  // Each argument stands NUL-terminated, an empty one included.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

std::expected<void, IoError> spawn_detached(const std::filesystem::path& program,
                                            std::span<const std::string> arguments) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies(arguments.begin(), arguments.end());
  for (auto& a : copies) {
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(
          IoError::custom(ErrorKind::InvalidInput, "nul byte found in provided data"));
    }
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return std::unexpected(IoError::os(rc));
  // A new session: the child does not die with our terminal or process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(IoError::os(rc));
  // glibc reports a failed exec through posix_spawn's result, so the child is running now. It is
  // never waited for; SIGCHLD's default disposition leaves at most a zombie until we exit.
  return {};
}

}  // namespace velmora::platform
