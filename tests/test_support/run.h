#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::test_support {

/// What a finished child process left behind.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs `argv` (argv[0] is the program path, used as given) with the current environment changed
/// by `env` (a value of nullopt removes the variable), in `cwd` when given, and waits for it and
/// for every process it started (such as a detached game client) to end: what they leave is all
/// there on return. Processes still running 30 s after the program ended make the status 142.
/// Standard input is /dev/null; standard output and error are captured.
inline RunResult run(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  TempDir capture;
  const auto out_path = capture.path() / "out";
  const auto err_path = capture.path() / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    // This process adopts the program's orphans, so that it can wait for them too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const auto& [key, value] : env) {
      if (value)
        ::setenv(key.c_str(), value->c_str(), 1);
      else
        ::unsetenv(key.c_str());
    }
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t program = ::fork();
    if (program == 0) {
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int wstatus = 0;
    while (::waitpid(program, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ::alarm(30);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    ::_exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = read_bytes(out_path);
  result.err = read_bytes(err_path);
  return result;
}

}  // namespace velmora::test_support
