#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/request_order.h"
#include "test_support/run.h"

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

  /// Starts serving and waits until this server, and no other, listens on the port: the child
  /// says "ready" once it has bound the port, which fails while any other server holds it (one
  /// left over from a killed test, say). The child dies with the thread that started it.
  /// `options` go to the server as they are (`--cut-first 1`, say).
  void start(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"/usr/bin/python3",    (tools_ / "feed" / "serve.py").string(),
                                  root_.string(),        "--port",
                                  std::to_string(port_), "--log",
                                  request_log().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    Started started = start_saying(std::move(argv));
    pid_ = started.pid;
    const std::string said = started.said;
    if (said != "ready\n") {
      stop();
      throw std::runtime_error("the feed server did not start on port " + std::to_string(port_) +
                               " (is another server on it?)");
    }
    std::filesystem::remove(request_log());
  }

  void stop() { stop_child(pid_); }

  /// The requests served so far, one "METHOD PATH STATUS" line each. A whole download asks for
  /// the package's piece index at the same time as the package, in either order on the wire: that
  /// line follows the package's.
  std::string requests() const {
    std::vector<std::string> lines;
    const std::string text = read_bytes(request_log());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, end + 1 - at));
      at = end + 1;
    }
    std::string ordered;
    for (const std::string& line : index_after_package(lines)) ordered += line;
    return ordered;
  }

 private:
  std::filesystem::path tools_;
  std::filesystem::path root_;
  int port_;
  pid_t pid_ = 0;
};

}  // namespace velmora::test_support
