#include <spawn.h>
#include <unistd.h>

#include <csignal>

#include "platform/process.h"
#include "support/fatal.h"
#include "support/utf8.h"

extern char** environ;

namespace velmora::platform {

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    std::string argument(argv[i]);
    // The program's own name is only shown and compared with a path shown the same way.
    if (i == 0) {
      argument = support::lossy_utf8(argument);
    } else if (!support::is_valid_utf8(argument)) {
      support::fatal("Invalid Unicode in command-line argument.");
    }
    args.push_back(std::move(argument));
  }
  return args;
}

void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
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
  // A new session: the child does not die with our terminal or process group. SIGPIPE, which this
  // process ignores, goes back to its default action.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  // The standard streams only: whatever else is open here (a descriptor that a library or the
  // process that started us left without close-on-exec) is closed in the child.
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    posix_spawnattr_destroy(&attr);
    return std::unexpected(IoError::os(rc));
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(IoError::os(rc));
  // glibc reports a failed exec through posix_spawn's result, so the child is running now. It is
  // never waited for; SIGCHLD's default disposition leaves at most a zombie until we exit.
  return {};
}

}  // namespace velmora::platform
