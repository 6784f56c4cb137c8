#pragma once

// A link with latency between a test and its server: tools/link/link.py, a loopback proxy that
// holds every chunk for a delay each way, paces each direction to a rate and counts the client's
// round trips.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/temp_dir.h"

namespace velmora::test_support {

class Link {
 public:
  /// A link to the loopback `target` port: `delay` each way, `megabits` per second each way.
  Link(std::filesystem::path tools, int target, std::chrono::milliseconds delay,
       double megabits = 1000) {
    std::vector<std::string> argv{"/usr/bin/python3", (tools / "link" / "link.py").string(),
                                  "--listen",         "0",
                                  "--target",         std::to_string(target),
                                  "--delay",          std::to_string(delay.count()),
                                  "--rate",           std::to_string(megabits),
                                  "--stats",          stats_file().string()};
    Started started = start_saying(std::move(argv));
    pid_ = started.pid;
    const std::string& said = started.said;
    if (!said.starts_with("ready ")) {
      stop();
      throw std::runtime_error("the link did not start");
    }
    port_ = std::stoi(said.substr(6));
  }
  ~Link() { stop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// The port to reach the target through the link.
  int port() const { return port_; }
  /// `url` of the target's port, through the link.
  std::string through(const std::string& url) const {
    const std::string target = ":" + std::to_string(target_port(url));
    std::string routed = url;
    routed.replace(routed.find(target), target.size(), ":" + std::to_string(port_));
    return routed;
  }

  /// The round trips the client has made so far (requests sent together count once).
  std::uint64_t round_trips() const { return stat("rounds"); }
  /// The TCP connections opened through the link.
  std::uint64_t connections() const { return stat("connections"); }

 private:
  static int target_port(const std::string& url) {
    const std::size_t host = url.find("://");
    const std::size_t colon = url.find(':', host + 3);
    return std::stoi(url.substr(colon + 1));
  }
  std::filesystem::path stats_file() const { return dir_.path() / "stats"; }
  std::uint64_t stat(const std::string& name) const {
    std::ifstream in(stats_file());
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
      if (key == name) return value;
    }
    return 0;
  }
  void stop() { stop_child(pid_); }

  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace velmora::test_support
