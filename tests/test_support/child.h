#pragma once

// A helper process that a test starts and that says when it is ready.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test_support {

/// Starts `argv` (argv[0] a path) with its standard output to a pipe, and reads what it says
/// until its first line ends, it ends or 30 s pass. The child dies with the thread that started
/// it. Returns its process id and what it said (empty when it said nothing whole).
struct Started {
  pid_t pid = 0;
  std::string said;
};
inline Started start_saying(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv.front());
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  pollfd ready{out[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the child ended without a word
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  return {pid, said.find('\n') == std::string::npos ? std::string() : said};
}

/// Ends a child that `start_saying` started and waits for it; nothing when `pid` is 0.
inline void stop_child(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
}

}  // namespace velmora::test_support
