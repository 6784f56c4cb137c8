// Over TLS the client speaks HTTP/2 where the server offers it: nginx with `http2` on its
// `listen`, a certificate made for the test and trusted by this test's client only. The server's
// own log says which protocol each request came in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support/nginx.h"
#include "test_support/run_task.h"
#include "test_support/test_server.h"
#include "transport/download.h"
#include "transport/range.h"

namespace velmora::logic::http {
namespace {

namespace fs = std::filesystem;
using httptest::run_task;

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    certificate_ = httptest::make_self_signed_certificate(dir_.path());
    fs::create_directories(dir_.path() / "www");
    std::ofstream(dir_.path() / "www" / "body.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(body_.data()),
               static_cast<std::streamsize>(body_.size()));
    port_ = httptest::closed_port();
    const std::string d = dir_.path().string();
    nginx_.emplace(dir_.path() / "nginx", port_,
                   test_support::Nginx::Options{
                       .listen_options = " ssl http2",
                       .server_lines = "    ssl_certificate " + certificate_.cert.string() +
                                       ";\n    ssl_certificate_key " + certificate_.key.string() +
                                       ";\n    root " + d + "/www;",
                       .log_format = "$server_protocol $status $http_range"});
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  httptest::TempDir dir_;
  httptest::Certificate certificate_;
  int port_ = 0;
  std::optional<test_support::Nginx> nginx_;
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

  // One "PROTOCOL STATUS RANGE" line a request.
  const std::vector<std::string> lines = nginx_->log(5);
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("HTTP/2.0 ")) << line;
  EXPECT_EQ(lines[0], "HTTP/2.0 200 -");
  EXPECT_EQ(lines[1], "HTTP/2.0 206 bytes=-1000");
}

}  // namespace
}  // namespace velmora::logic::http
