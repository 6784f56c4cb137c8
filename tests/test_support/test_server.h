#pragma once

// Helpers of the HTTP client tests: the loopback test server (test_server.py) as a child process,
// a temporary folder, a self-signed certificate, and running a task to its end.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/run_task.h"
#include "transport/transport_error.h"

namespace velmora::logic::http::httptest {

/// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Runs `program` (searched in PATH) with `arguments`, its output discarded; its exit status, or
/// -1 when it could not be started or did not exit normally.
int run_program(const std::string& program, const std::vector<std::string>& arguments);

/// A self-signed certificate for 127.0.0.1 and its key, as PEM files in `dir`.
struct Certificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
Certificate make_self_signed_certificate(const std::filesystem::path& dir);

/// The test server on a free loopback port; stopped (and waited for) on destruction.
class TestServer {
 public:
  /// Starts the server; HTTPS with `tls` when given. Fails the calling test when it cannot start.
  explicit TestServer(std::optional<Certificate> tls = std::nullopt);
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT" (or https) followed by `path`, which starts with "/".
  std::string url(std::string_view path) const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

/// The plain HTTP test server shared by the tests of one program, started on first use.
TestServer& shared_server();

/// The `size` bytes that the test server's /bytes route sends: byte i is (i * 7 + 3) mod 251.
std::vector<std::uint8_t> pattern(std::size_t size);

/// A port on 127.0.0.1 on which nothing listens.
int closed_port();

using test_support::run_task;

/// The name of an error's variant, as its detailed form begins.
inline std::string name_of(const Error& error) {
  std::string text = error.debug().one_line();
  return text.substr(0, text.find('('));
}

}  // namespace velmora::logic::http::httptest
