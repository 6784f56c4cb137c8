// Over TLS the client speaks HTTP/2 where the server offers it: nginx with `http2` on its
// `listen`, a certificate made for the test and trusted by this test's client only. The server's
// own log says which protocol each request came in.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logic/http/download.h"
#include "logic/http/range.h"
#include "test_server.h"
#include "test_support/child.h"
#include "test_support/run_task.h"

namespace velmora::logic::http {
namespace {

namespace fs = std::filesystem;
using httptest::run_task;

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "nginx is missing (scripts/setup installs it)";
    // nginx's worker runs as another account when the test runs as root: it must reach the files.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    certificate_ = httptest::make_self_signed_certificate(dir_.path());
    fs::create_directories(dir_.path() / "www");
    fs::create_directories(dir_.path() / "tmp");
    std::ofstream(dir_.path() / "www" / "body.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(body_.data()),
               static_cast<std::streamsize>(body_.size()));
    port_ = httptest::closed_port();
    const fs::path conf = dir_.path() / "nginx.conf";
    const std::string d = dir_.path().string();
    std::ofstream(conf) << "daemon off; worker_processes 1; pid " << d << "/nginx.pid;\n"
                        << "error_log " << d << "/error.log;\n"
                        << "events { worker_connections 64; }\n"
                        << "http {\n"
                        << "  log_format protocols '$server_protocol $status $http_range';\n"
                        << "  access_log " << d << "/access.log protocols;\n"
                        << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d
                        << "/tmp; fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d
                        << "/tmp; scgi_temp_path " << d << "/tmp;\n"
                        << "  server {\n"
                        << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
                        << "    ssl_certificate " << certificate_.cert.string() << ";\n"
                        << "    ssl_certificate_key " << certificate_.key.string() << ";\n"
                        << "    root " << d << "/www;\n"
                        << "  }\n"
                        << "}\n";
    // nginx says nothing when it starts: a shell says "ready" once the port answers.
    const std::string script = "/usr/sbin/nginx -p '" + d + "' -c '" + conf.string() + "' -e '" +
                               d + "/error.log' & pid=$!; for i in $(seq 100); do " +
                               "if (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) +
                               ") 2>/dev/null; then echo ready; wait $pid; exit; fi; " +
                               "sleep 0.05; done; kill $pid";
    test_support::Started started = test_support::start_saying({"/bin/bash", "-c", script});
    pid_ = started.pid;
    ASSERT_EQ(started.said, "ready\n") << "nginx did not start";
  }
  void TearDown() override {
    if (pid_ > 0) {
      // The shell waits for nginx: end nginx, then the shell ends.
      const std::string pid_file = (dir_.path() / "nginx.pid").string();
      std::ifstream in(pid_file);
      int nginx = 0;
      if (in >> nginx && nginx > 0) ::kill(nginx, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The access log: one "PROTOCOL STATUS RANGE" line a request.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() / "access.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  httptest::TempDir dir_;
  httptest::Certificate certificate_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::vector<std::uint8_t> body_ = httptest::pattern(300000);
};

// A whole download and ranges fetched together all come in over HTTP/2.
TEST_F(Http2Test, DownloadsAndRangesUseHttp2) {
  Client client(Client::Options{.ca_file = certificate_.cert.string()});
  MemorySink sink;
  auto done = run_task(download_with(client, url("/body.bin"), sink));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(sink.bytes(), body_);

  RangeReader reader(client, url("/body.bin"));
  auto end = run_task(reader.fetch_end(1000, [](std::span<const std::uint8_t>) { return true; }));
  ASSERT_TRUE(end) << end.error();
  const std::vector<RangeReader::Span> spans = {{0, 100}, {50000, 1000}, {200000, 5}};
  auto together = run_task(reader.fetch_together(spans));
  ASSERT_TRUE(together) << together.error();
  EXPECT_EQ((*together)[1],
            std::vector<std::uint8_t>(body_.begin() + 50000, body_.begin() + 51000));

  // nginx writes its log line when a request ends: the last may come a moment after the answer.
  std::vector<std::string> lines;
  for (int i = 0; i < 100 && (lines = log()).size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("HTTP/2.0 ")) << line;
  EXPECT_EQ(lines[0], "HTTP/2.0 200 -");
  EXPECT_EQ(lines[1], "HTTP/2.0 206 bytes=-1000");
}

}  // namespace
}  // namespace velmora::logic::http
