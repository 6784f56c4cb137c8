#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/run.h"

extern char** environ;

namespace velmora::test_support {

/// The local release feed of tools/feed, served over HTTP on a loopback port by a real server
/// process, which is stopped on destruction. Releases are added with tools/feed/make_feed.py.
class Feed {
 public:
  /// `tools` is the repository's tools/ folder; `root` the feed folder to serve.
  Feed(std::filesystem::path tools, std::filesystem::path root, int port)
      : tools_(std::move(tools)), root_(std::move(root)), port_(port) {
    std::filesystem::create_directories(root_);
  }
  ~Feed() { stop(); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path request_log() const { return root_.parent_path() / "requests.log"; }

  /// Adds a release whose package holds the files of `client`; returns the package's path.
  std::filesystem::path add_release(const std::string& tag, const std::string& created_at,
                                    const std::filesystem::path& client) {
    auto r = run({"/usr/bin/python3", (tools_ / "feed" / "make_feed.py").string(), root_.string(),
                  "--tag", tag, "--created-at", created_at, "--client", client.string()});
    if (r.status != 0) throw std::runtime_error("make_feed.py failed: " + r.err);
    std::string path = r.out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
  }

  /// Starts serving and waits until the port answers.
  void start() {
    std::vector<std::string> argv{"/usr/bin/python3",    (tools_ / "feed" / "serve.py").string(),
                                  root_.string(),        "--port",
                                  std::to_string(port_), "--log",
                                  request_log().string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start the feed server");
    }
    for (int i = 0; i < 300; ++i) {
      auto probe = run({"/usr/bin/curl", "-s", "-o", "/dev/null",
                        "http://127.0.0.1:" + std::to_string(port_) + "/"});
      if (probe.status == 0) {
        std::filesystem::remove(request_log());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the feed server did not come up on port " + std::to_string(port_));
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  /// The requests served so far, one "METHOD PATH STATUS" line each.
  std::string requests() const { return read_bytes(request_log()); }

 private:
  std::filesystem::path tools_;
  std::filesystem::path root_;
  int port_;
  pid_t pid_ = 0;
};

}  // namespace velmora::test_support
