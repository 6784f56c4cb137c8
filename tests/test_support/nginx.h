#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child.h"
#include "test_support/request_order.h"

namespace velmora::test_support {

/// A real nginx of a test's own (Debian's nginx-light), serving files on a loopback port until it
/// goes. Its configuration, logs and temporary files are in `folder`.
class Nginx {
 public:
  struct Options {
    /// Added to `listen 127.0.0.1:PORT` (" ssl http2", say).
    std::string listen_options;
    /// Lines of the server block: `root ...;`, `ssl_certificate ...;`, `return 503;`...
    std::string server_lines;
    /// The access log's line for a request.
    std::string log_format = "$request $status range=$http_range if_range=$http_if_range";
  };

  Nginx(std::filesystem::path folder, int port, const Options& options)
      : folder_(std::move(folder)), port_(port) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/sbin/nginx")) {
      throw std::runtime_error("nginx is missing (scripts/setup installs it)");
    }
    fs::create_directories(folder_ / "tmp");
    // nginx's worker runs as another account when the test runs as root: it must reach the files.
    for (fs::path dir = folder_; dir.has_relative_path() && dir != dir.parent_path();
         dir = dir.parent_path()) {
      std::error_code ignored;
      fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add,
                      ignored);
      if (dir == fs::temp_directory_path()) break;
    }
    const std::string d = folder_.string();
    std::ofstream(folder_ / "nginx.conf")
        << "daemon off; worker_processes 1; pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  log_format requests '" << options.log_format << "';\n"
        << "  access_log " << d << "/access.log requests;\n"
        << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d
        << "/tmp; fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d
        << "/tmp; scgi_temp_path " << d << "/tmp;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port_ << options.listen_options << ";\n"
        << options.server_lines << "\n"
        << "  }\n"
        << "}\n";
    // nginx says nothing when it starts: a shell says "ready" once the port answers.
    const std::string script = "/usr/sbin/nginx -p '" + d + "' -c '" + d + "/nginx.conf' -e '" + d +
                               "/error.log' & pid=$!; for i in $(seq 100); do " +
                               "if (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) +
                               ") 2>/dev/null; then echo ready; wait $pid; exit; fi; " +
                               "sleep 0.05; done; kill $pid";
    Started started = start_saying({"/bin/bash", "-c", script});
    pid_ = started.pid;
    if (started.said != "ready\n") {
      stop();
      throw std::runtime_error("nginx did not start on port " + std::to_string(port_));
    }
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }

  /// The access log's lines so far, a piece index's request after its package's
  /// (`index_after_package`). nginx writes a line when a request ends, which may be a moment after
  /// the answer: this waits up to 2 s for at least `at_least` lines.
  std::vector<std::string> log(std::size_t at_least = 0) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::ifstream in(folder_ / "access.log");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return index_after_package(lines);
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    // The shell waits for nginx: end nginx, then the shell ends.
    std::ifstream in(folder_ / "nginx.pid");
    int nginx = 0;
    if (in >> nginx && nginx > 0) ::kill(nginx, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::filesystem::path folder_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace velmora::test_support
