/*
 * Runs the HTTP client against local servers and checks what a caller sees: status, headers,
 * declared length, the size and bytes of each read, and the text of failures. A test asks for the
 * answer it needs through the path and query of a URL; `fetch` performs the GET, reads until the
 * end or a failure and records it all in a `Fetched`. `ClientTest` has a new client for each test
 * and talks to a shared plain HTTP server, while `TlsTest` keeps one HTTPS server with a
 * self-signed certificate for its whole suite. The proxy test also changes environment variables,
 * which must be in place before the request they are meant to steer.
 */
#include "transport/client.h"

#include <curl/curlver.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/env.h"
#include "test_support/files.h"
#include "test_support/test_server.h"

namespace velmora::logic::http {
namespace {

using httptest::pattern;
using httptest::run_task;
using httptest::shared_server;

/// What a GET gave: the failure, or the status and the sizes of the successive reads.
struct Fetched {
  // Set when the GET gave no response at all; the other fields then keep their defaults.
  std::optional<std::string> get_failure;
  long status = 0;
  // Empty when the answer declares no length, which differs from a declared length of 0.
  std::optional<std::uint64_t> length;
  // Holds the closing 0 as well, so a body that ended properly has 0 as its last element and one
  // cut off by a failed read does not.
  std::vector<std::size_t> reads;
  std::vector<std::uint8_t> body;
  // `body` and `reads` still hold what arrived before this failure.
  std::optional<platform::IoError> read_failure;

  std::string text() const { return std::string(body.begin(), body.end()); }
};

/// GETs `url` and reads the body with reads of `chunk` bytes, after waiting `before_reading`.
asio::awaitable<Fetched> fetch(Client& client, std::string url, std::size_t chunk = 4096,
                               std::chrono::milliseconds before_reading = {}) {
  // `url` is taken by value because it must live in the coroutine's frame: a caller may pass a
  // temporary and run the task later. `client` is a reference and has to outlive the task.
  Fetched fetched;
  auto response = co_await client.get(url);
  if (!response) {
    fetched.get_failure = response.error().description;
    co_return fetched;
  }
  fetched.status = response->status();
  fetched.length = response->content_length();
  // The response is already open here, so the wait lets the body pile up unread, which is how a
  // test plays a slow reader.
  if (before_reading.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, before_reading);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    auto count = co_await response->read(buffer);
    if (!count) {
      fetched.read_failure = count.error();
      co_return fetched;
    }
    // Recorded before the check for the end, so that the 0 is part of the list the tests compare.
    fetched.reads.push_back(*count);
    if (*count == 0) break;
    fetched.body.insert(fetched.body.end(), buffer.begin(), buffer.begin() + *count);
  }
  co_return fetched;
}

// GoogleTest builds a new fixture object for each test, so no test inherits connections from
// another test's `client_`.
class ClientTest : public ::testing::Test {
 protected:
  Fetched get(std::string path, std::size_t chunk = 4096,
              std::chrono::milliseconds before_reading = {}) {
    return run_task(fetch(client_, shared_server().url(path), chunk, before_reading));
  }
  Client client_;
};

/// The sizes of reads of `chunk` bytes that fill their buffer: all full but the last, then 0.
std::vector<std::size_t> full_reads(std::size_t size, std::size_t chunk) {
  // For 10000 bytes in chunks of 4096 this gives 4096, 4096, 1808, 0. A size that divides evenly
  // has no short read, so 8192 gives 4096, 4096, 0, and size 0 gives just the 0.
  std::vector<std::size_t> reads(size / chunk, chunk);
  if (size % chunk != 0) reads.push_back(size % chunk);
  reads.push_back(0);
  return reads;
}

// Builds the server's `pieces` parameter: a count of 3 and a size of 1000 give "1000,1000,1000".
// The comma goes before each element but the first, and a count of 0 gives an empty string.
std::string pieces(std::size_t count, std::size_t size) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += (i == 0 ? "" : ",") + std::to_string(size);
  return list;
}

// Pieces that come together fill whole reads; pieces that come over a while (20 ms apart, not
// lined up with the reads) may end a read early once its bytes have waited, but never lose,
// reorder or overfill.
TEST_F(ClientTest, ReadsFillTheBufferWhenPiecesComeTogether) {
  struct Case {
    std::string path;
    std::size_t size;
    // True where the pieces follow each other without a pause, so the exact read sizes can be
    // predicted. With pauses they depend on timing, and only their bounds are checked.
    bool whole_reads;
  };
  // The piece sizes of a case add up to its `size`. Some meet the 4096 byte reads exactly
  // (4096,4096,1808), while 1,4095,4097,1807 ends its pieces at 1, 4096, 8193 and 10000, so one
  // boundary lines up with a read and the next misses by a single byte.
  const Case cases[] = {
      {"/bytes?size=10000", 10000, true},
      {"/bytes?size=10000&pause=0&pieces=" + pieces(10, 1000), 10000, true},
      {"/bytes?size=10000&pause=0&pieces=4096,4096,1808", 10000, true},
      {"/bytes?size=10000&pause=0&pieces=5000,5000&framing=chunked", 10000, true},
      {"/bytes?size=10000&pause=0&pieces=1,4095,4097,1807&framing=chunked", 10000, true},
      {"/bytes?size=10000&pause=0&pieces=3000,3000,4000&framing=close", 10000, true},
      {"/bytes?size=10000&pieces=1,4095,4097,1807&framing=chunked", 10000, false},
      {"/bytes?size=300000&pieces=" + pieces(30, 10000), 300000, false},
      {"/bytes?size=300000&pieces=" + pieces(20, 15000) + "&framing=chunked", 300000, false},
      {"/bytes?size=300000&pieces=" + pieces(12, 25000) + "&framing=close", 300000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched fetched = get(c.path);
    // The streamed message is evaluated only when the assertion fails, so the optional is
    // dereferenced only when it holds a value.
    ASSERT_FALSE(fetched.get_failure) << *fetched.get_failure;
    ASSERT_FALSE(fetched.read_failure) << fetched.read_failure->message();
    if (c.whole_reads) {
      EXPECT_EQ(fetched.reads, full_reads(c.size, 4096));
    } else {
      ASSERT_FALSE(fetched.reads.empty());
      EXPECT_EQ(fetched.reads.back(), 0u);
      // Stops before the last element, the closing 0. An earlier 0 would tell a reader that the
      // body had ended while bytes were still to come.
      for (std::size_t i = 0; i + 1 < fetched.reads.size(); ++i) {
        EXPECT_GT(fetched.reads[i], 0u);
        EXPECT_LE(fetched.reads[i], 4096u);
      }
    }
    // Read sizes alone would not reveal swapped or repeated bytes, so the content is compared with
    // the server's pattern too.
    EXPECT_TRUE(fetched.body == pattern(c.size));
  }
}

TEST_F(ClientTest, DeclaredLengthIsTheContentLength) {
  EXPECT_EQ(get("/bytes?size=10000").length, 10000u);
  // A declared length of 0 must come back as 0, not as an unknown length. The chunked and close
  // framings below declare none and must give no value.
  EXPECT_EQ(get("/bytes?size=0").length, 0u);
  EXPECT_EQ(get("/bytes?size=10000&framing=chunked").length, std::nullopt);
  EXPECT_EQ(get("/bytes?size=10000&framing=close").length, std::nullopt);
}

TEST_F(ClientTest, EmptyBodyEndsAtOnce) {
  for (const char* path :
       {"/bytes?size=0", "/bytes?size=0&framing=chunked", "/bytes?size=0&framing=close"}) {
    SCOPED_TRACE(path);
    Fetched fetched = get(path);
    EXPECT_EQ(fetched.status, 200);
    // Even the first read returns 0, whether the end is known from the length, from the last chunk
    // or from the closed connection.
    EXPECT_EQ(fetched.reads, std::vector<std::size_t>{0});
  }
}

// A reader that falls behind makes the transfer pause and resume; nothing is lost or reordered.
TEST_F(ClientTest, LargeBodyToASlowReaderArrivesIntact) {
  constexpr std::size_t kSize = 8u << 20;
  for (const char* framing : {"length", "chunked", "close"}) {
    SCOPED_TRACE(framing);
    // With 8 MiB to come and no read for 200 ms, the body can outgrow the 1 MiB receive queue
    // before reading starts, and the small reads then drain it bit by bit.
    Fetched fetched = get("/bytes?size=" + std::to_string(kSize) + "&framing=" + framing, 4096,
                          std::chrono::milliseconds(200));
    ASSERT_FALSE(fetched.read_failure) << fetched.read_failure->message();
    ASSERT_EQ(fetched.body.size(), kSize);
    EXPECT_TRUE(fetched.body == pattern(kSize));
  }
}

// A read larger than the receive queue (1 MiB) never waits for a transfer that the full queue
// has paused: it goes on to the end of the body.
TEST_F(ClientTest, ReadLargerThanTheReceiveQueueNeverStalls) {
  constexpr std::size_t kSize = 5u << 20;
  // The 3 MiB buffer is three times the queue, so a read that insisted on filling it from queued
  // bytes alone could never finish. How many bytes each read returns is left open; only an early 0
  // is ruled out.
  Fetched fetched = get("/bytes?size=" + std::to_string(kSize), 3u << 20);
  ASSERT_FALSE(fetched.read_failure) << fetched.read_failure->message();
  ASSERT_FALSE(fetched.reads.empty());
  EXPECT_EQ(fetched.reads.back(), 0u);
  for (std::size_t i = 0; i + 1 < fetched.reads.size(); ++i) EXPECT_GT(fetched.reads[i], 0u);
  EXPECT_TRUE(fetched.body == pattern(kSize));
}

TEST_F(ClientTest, SendsItsUserAgentAndOffersCompression) {
  Fetched fetched = get("/headers");
  ASSERT_FALSE(fetched.get_failure);
  // The server answers with the request's headers as a JSON object under lower-case names. `at`
  // throws when a name is absent, which fails the test.
  const auto headers = nlohmann::json::parse(fetched.text());
  EXPECT_EQ(headers.at("user-agent"), user_agent());
  EXPECT_NE(headers.at("accept-encoding").get<std::string>().find("gzip"), std::string::npos);

  EXPECT_TRUE(user_agent().starts_with("velmora-updater/")) << user_agent();
  // `LIBCURL_VERSION` comes from the header at compile time, so this also expects the user agent
  // to name the same libcurl version as the header the test was built with.
  EXPECT_TRUE(user_agent().ends_with(" libcurl/" LIBCURL_VERSION)) << user_agent();
}

TEST_F(ClientTest, DecodesAGzipBody) {
  Fetched fetched = get("/gzip?body=compressed%20hello");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.text(), "compressed hello");
}

TEST_F(ClientTest, DoesNotFollowRedirects) {
  // The target's own "?" and "=" are escaped as %3F and %3D so that they stay inside the `to`
  // parameter; `body=moved` belongs to the redirect answer itself. Following the redirect would
  // give "target" instead.
  Fetched fetched = get("/redirect?to=/echo%3Fbody%3Dtarget&body=moved");
  EXPECT_EQ(fetched.status, 302);
  EXPECT_EQ(fetched.text(), "moved");
}

TEST_F(ClientTest, ErrorStatusIsAnAnswerLikeAnyOther) {
  Fetched fetched = get("/echo?status=404&type=text/html&body=%3Chtml%3Egone%3C/html%3E");
  ASSERT_FALSE(fetched.get_failure);
  EXPECT_EQ(fetched.status, 404);
  EXPECT_EQ(fetched.text(), "<html>gone</html>");
}

TEST_F(ClientTest, ConnectionClosedBeforeTheDeclaredLengthFailsTheRead) {
  Fetched fetched = get("/truncate?declare=10000&send=5000");
  // The head arrived in full, so the GET succeeds and the shortfall shows only while reading:
  // 10000 declared less 5000 sent leaves the 5000 bytes that the message names.
  ASSERT_FALSE(fetched.get_failure);
  ASSERT_TRUE(fetched.read_failure);
  EXPECT_EQ(fetched.read_failure->debug().one_line().find("Custom"), 0u);
  EXPECT_NE(fetched.read_failure->message().find("5000 bytes remaining"), std::string::npos)
      << fetched.read_failure->message();
}

TEST_F(ClientTest, GetFailsForBadUrlsAndUnreachableServers) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(httptest::closed_port()) + "/";
  // These fail for different reasons: text that is no URL, a URL without a host, schemes other
  // than HTTP, and a sound URL whose port has no listener. Each must fail in the GET itself, with
  // a description.
  for (const std::string& url :
       {std::string("not a url"), std::string("http://"), std::string("file:///etc/hostname"),
        std::string("ftp://127.0.0.1/x"), closed}) {
    SCOPED_TRACE(url);
    Fetched fetched = run_task(fetch(client_, url));
    ASSERT_TRUE(fetched.get_failure);
    EXPECT_FALSE(fetched.get_failure->empty());
  }
}

TEST_F(ClientTest, JsonParsesTheWholeBodyOrDescribesTheFailure) {
  // The "GET: " prefix tells a request that never got an answer from a body that could not be read
  // or parsed.
  auto parse = [this](std::string path) {
    return run_task(
        [](Client& client,
           std::string url) -> asio::awaitable<std::expected<nlohmann::json, std::string>> {
          auto response = co_await client.get(url);
          if (!response) co_return std::unexpected("GET: " + response.error().description);
          co_return co_await response->json();
        }(client_, shared_server().url(path)));
  };
  auto good = parse("/echo?body=%7B%22a%22%3A%5B1%2C2%5D%7D");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, nlohmann::json::parse(R"({"a":[1,2]})"));

  // An empty body is a parse error, not a JSON null.
  auto empty = parse("/echo?body=");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("parse error"), std::string::npos) << empty.error();

  // The connection ends after 10 of 100 bytes, and the error must be that of the failed read, not
  // a complaint about the syntax of the part that arrived.
  auto truncated = parse("/truncate?declare=100&send=10");
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().find("remaining"), std::string::npos) << truncated.error();
}

// While a transfer is in flight its task is suspended: the only worker thread of the executor
// stays free, here to run the request that lets the first one finish.
TEST_F(ClientTest, AwaitingATransferLeavesTheExecutorFree) {
  asio::io_context context;  // run by one thread only
  // Spawned first, so that its request is under way before the one that releases it. Neither runs
  // until the thread below enters `run`, which returns once both tasks are done.
  auto waiting = asio::co_spawn(context, fetch(client_, shared_server().url("/wait?key=free")),
                                asio::use_future);
  auto releasing = asio::co_spawn(context, fetch(client_, shared_server().url("/release?key=free")),
                                  asio::use_future);
  std::thread runner([&context] { context.run(); });
  const bool finished = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Joined before the assertion, because a failing `ASSERT_TRUE` returns from the test and
  // destroying a thread that is still joinable terminates the process.
  runner.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(waiting.get().text(), "released");
  EXPECT_EQ(releasing.get().text(), "ok");
}

TEST_F(ClientTest, DroppingAResponseMidBodyEndsItsTransfer) {
  // The server would keep this body coming for a long time; once the client has read the first
  // bytes and let go of the response, the server sees the connection closed, within seconds, and
  // later requests on the same client still work.
  auto first =
      run_task([](Client& client,
                  std::string url) -> asio::awaitable<std::expected<std::size_t, std::string>> {
        auto response = co_await client.get(url);
        if (!response) co_return std::unexpected("GET: " + response.error().description);
        std::vector<std::uint8_t> buffer(4096);
        auto count = co_await response->read(buffer);
        if (!count) co_return std::unexpected("read: " + count.error().message());
        // Returning destroys the local `response` with its body unread; this is the drop that the
        // test is about.
        co_return *count;
      }(client_, shared_server().url("/hostile?key=drop")));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, 4096u);
  // The key matches that of the abandoned request, so the answer speaks of that connection. The
  // request after it shows that `client_` is still usable.
  EXPECT_EQ(get("/ended?key=drop&wait=5").text(), "ended");
  EXPECT_EQ(get("/echo?body=after").text(), "after");
}

// The server and its certificate are made once, before the suite's first test, and shared through
// static members, since GoogleTest creates a new fixture object for each test.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new httptest::TempDir();
    certificate_ = httptest::make_self_signed_certificate(dir_->path());
    server_ = new httptest::TestServer(certificate_);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that its certificate was made in.
    delete server_;
    delete dir_;
  }
  static httptest::TempDir* dir_;
  static httptest::Certificate certificate_;
  static httptest::TestServer* server_;
};
httptest::TempDir* TlsTest::dir_ = nullptr;
httptest::Certificate TlsTest::certificate_;
httptest::TestServer* TlsTest::server_ = nullptr;

TEST_F(TlsTest, RefusesAServerThatTheSystemRootsDoNotVouchFor) {
  // Without a `ca_file` the client has no reason to accept a self-signed certificate, so the GET
  // must fail before any answer is handed over.
  Client client;
  Fetched fetched = run_task(fetch(client, server_->url("/echo?body=secret")));
  ASSERT_TRUE(fetched.get_failure);
  EXPECT_NE(fetched.get_failure->find("certificate"), std::string::npos) << *fetched.get_failure;
}

TEST_F(TlsTest, AcceptsAServerCertifiedByATrustedAuthority) {
  // A self-signed certificate is its own issuer, so naming it as the authority is enough for the
  // check to pass.
  Client client(Client::Options{.ca_file = certificate_.cert.string()});
  Fetched fetched = run_task(fetch(client, server_->url("/echo?body=secret")));
  ASSERT_FALSE(fetched.get_failure) << *fetched.get_failure;
  EXPECT_EQ(fetched.text(), "secret");
}

// A proxy named by libcurl's environment variables carries every request: a host name that only
// the proxy resolves is reached through it, HTTPS goes through CONNECT, `no_proxy` goes around
// it, and without the proxy the failure names the host.
TEST_F(TlsTest, RequestsGoThroughTheProxyThatTheEnvironmentNames) {
  httptest::TempDir dir;
  const std::string log = (dir.path() / "proxy.log").string();
  test_support::Started proxy =
      test_support::start_saying({VELMORA_TEST_PYTHON, VELMORA_HTTP_FORWARD_PROXY, log});
  ASSERT_TRUE(proxy.said.starts_with("ready ")) << "the proxy did not start";
  // Cuts the port out of the proxy's greeting: 6 skips "ready ", and 7 also leaves out the final
  // line break. "ready 8080" and its line break are 11 characters, so 4 are kept from position 6:
  // "8080".
  const std::string proxy_url = "http://127.0.0.1:" + proxy.said.substr(6, proxy.said.size() - 7);
  const std::string named =
      "http://updates.velmora.test:" + std::to_string(shared_server().port()) + "/echo?body=near";
  // Whatever the machine's own settings say, only this test's.
  test_support::ScopedEnv no_bypass{"no_proxy", ""};
  test_support::ScopedEnv no_bypass_upper{"NO_PROXY", ""};
  test_support::ScopedEnv no_other{"all_proxy", ""};
  test_support::ScopedEnv no_other_upper{"ALL_PROXY", ""};
  {
    // Both variables are set only for this block; the last request of the test has to run without
    // a proxy.
    test_support::ScopedEnv http{"http_proxy", proxy_url};
    test_support::ScopedEnv https{"https_proxy", proxy_url};
    Client client(Client::Options{.ca_file = certificate_.cert.string()});
    Fetched plain = run_task(fetch(client, named));
    ASSERT_FALSE(plain.get_failure) << *plain.get_failure;
    EXPECT_EQ(plain.text(), "near");
    Fetched secure = run_task(fetch(client, server_->url("/echo?body=secret")));
    ASSERT_FALSE(secure.get_failure) << *secure.get_failure;
    EXPECT_EQ(secure.text(), "secret");
    {
      // The same client now fails on a URL it has just fetched, so the variable has to take effect
      // for each request and not only when the client is built.
      test_support::ScopedEnv around{"no_proxy", "updates.velmora.test"};
      Fetched direct = run_task(fetch(client, named));
      ASSERT_TRUE(direct.get_failure);
    }
  }
  const std::string seen = test_support::read_bytes(log);
  // A proxied plain request carries the whole URL in its request line; the query is cut off before
  // the comparison. For HTTPS the proxy sees only the host and port of the CONNECT.
  EXPECT_NE(seen.find("GET " + named.substr(0, named.find('?'))), std::string::npos) << seen;
  EXPECT_NE(seen.find("CONNECT 127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
      << seen;
  // One line for each of the two proxied requests. A third would mean that the request under
  // `no_proxy` had gone to the proxy after all.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;

  test_support::ScopedEnv no_proxy{"http_proxy", ""};
  Client client;
  Fetched unreached = run_task(fetch(client, named));
  ASSERT_TRUE(unreached.get_failure);
  EXPECT_NE(unreached.get_failure->find("updates.velmora.test"), std::string::npos)
      << *unreached.get_failure;
  test_support::stop_child(proxy.pid);
}

// Extra request headers go out as given; the validators and range of the answer are kept; a
// failure tells whether trying again may help.
TEST_F(ClientTest, SendsExtraHeadersKeepsValidatorsAndClassifiesFailures) {
  using Headers = std::vector<std::string>;
  // The server sends the received headers back as JSON, and the two values are joined into one
  // string so that a single comparison covers both.
  auto sent =
      run_task([](Client& client, std::string url,
                  Headers headers) -> asio::awaitable<std::expected<std::string, std::string>> {
        auto response = co_await client.get(url, std::move(headers));
        if (!response) co_return std::unexpected(response.error().description);
        auto json = co_await response->json();
        if (!json) co_return std::unexpected(json.error());
        co_return (*json)["range"].get<std::string>() + " " +
            (*json)["if-range"].get<std::string>();
      }(client_, shared_server().url("/headers"), Headers{"Range: bytes=5-", "If-Range: \"x\""}));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "bytes=5- \"x\"");

  // The `If-Range` value equals the entity tag, so the server honours the range: from byte 10 to
  // the last of 100 is "bytes 10-99/100". A failed GET gives an empty list, which cannot equal the
  // four expected values.
  auto kept =
      run_task([](Client& client, std::string url,
                  Headers headers) -> asio::awaitable<std::vector<std::optional<std::string>>> {
        auto response = co_await client.get(url, std::move(headers));
        if (!response) co_return std::vector<std::optional<std::string>>{};
        co_return std::vector<std::optional<std::string>>{
            response->header("ETag"), response->header("Last-Modified"),
            response->header("Content-Range"), response->header("Content-Type")};
      }(client_, shared_server().url("/resumable?size=100&modified&key=kept"),
                                   Headers{"Range: bytes=10-", "If-Range: \"one\""}));
  EXPECT_EQ(kept,
            (std::vector<std::optional<std::string>>{"\"one\"", "Wed, 16 Dec 2026 12:00:00 GMT",
                                                     "bytes 10-99/100", std::nullopt}));

  const auto failure = [this](std::string url) {
    return run_task([](Client& client, std::string url) -> asio::awaitable<RequestError> {
      auto response = co_await client.get(url);
      if (response) co_return RequestError{"answered"};
      co_return response.error();
    }(client_, std::move(url)));
  };
  // A refused connection may work later, once something listens there. The malformed URL and the
  // unsupported scheme below would fail the same way on each try, so they must not be marked as
  // transient.
  EXPECT_TRUE(
      failure("http://127.0.0.1:" + std::to_string(httptest::closed_port()) + "/").transient);
  EXPECT_FALSE(failure("::not a url::").transient);
  EXPECT_FALSE(failure("ftp://127.0.0.1/").transient);
}

}  // namespace
}  // namespace velmora::logic::http
