#include "transport/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "build_urls.h"
#include "core/executor.h"
#include "test_support/link.h"
#include "test_support/test_server.h"

namespace velmora::logic::http {
namespace {

using httptest::pattern;
using httptest::run_task;
using httptest::shared_server;

using httptest::name_of;

TEST(TagUrl, PutsTheTagBetweenTheBaseAndThePlatformArchive) {
  const std::string base = VELMORA_PACKAGE_BASE_URL;
  ASSERT_TRUE(base.ends_with("/"));
  EXPECT_EQ(tag_url(base, "summer"), base + "summer/velmora-linux.zip");
  EXPECT_TRUE(tag_url(base, "summer").ends_with("/summer/velmora-linux.zip"));
  EXPECT_TRUE(tag_url(base, "").ends_with("//velmora-linux.zip"));
  EXPECT_EQ(tag_url(base, "v1.2 beta"), base + "v1.2 beta/velmora-linux.zip");
  EXPECT_EQ(tag_url("http://127.0.0.1:9/p/", "2.0"), "http://127.0.0.1:9/p/2.0/velmora-linux.zip");
}

// The setting names one base URL, or mirrors separated by spaces.
// Another server of the same files may have what this one lacks (404) or cannot give now (any
// 5xx); every other answer stands, whichever server gives it.
TEST(MayPassElsewhere, OnlyNotFoundAndServerErrors) {
  const struct {
    long status;
    bool passes;
  } cases[] = {
      {200, false}, {204, false}, {206, false}, {301, false}, {304, false}, {400, false},
      {401, false}, {403, false}, {404, true},  {405, false}, {410, false}, {416, false},
      {499, false}, {500, true},  {501, true},  {502, true},  {503, true},  {504, true},
      {599, true},  {600, false}, {0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_pass_elsewhere(c.status), c.passes) << c.status;
  }
}

TEST(PackageBases, AreTheSettingSplitAtSpaces) {
  const struct {
    const char* text;
    std::vector<std::string> bases;
  } cases[] = {
      {"http://a/", {"http://a/"}},
      {"http://a/ http://b/x/", {"http://a/", "http://b/x/"}},
      {"  http://a/   http://b/  http://c/ ", {"http://a/", "http://b/", "http://c/"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_bases(c.text), c.bases) << c.text;
  EXPECT_EQ(package_bases(), std::vector<std::string>{VELMORA_PACKAGE_BASE_URL});
}

/// A watch of the head, the chunks and the restarts of a body.
DownloadWatch body_watch(decltype(DownloadWatch::head) head, decltype(DownloadWatch::chunk) chunk,
                         decltype(DownloadWatch::restart) restart = {}) {
  DownloadWatch watch;
  watch.head = std::move(head);
  watch.chunk = std::move(chunk);
  watch.restart = std::move(restart);
  return watch;
}

/// A watch's refusal of the body, for `reason`.
Taken refuse(std::string reason, support::ErrorCategory kind) {
  return std::unexpected(
      Error{error::RefusedBody{.reason = std::move(reason), .kind = kind, .url = {}, .status = 0}});
}

/// `watch` that also tells `progress`.
DownloadWatch with_progress(ProgressFn progress, DownloadWatch watch = {}) {
  watch.progress = std::move(progress);
  return watch;
}

/// Downloads into memory, as one attempt: a transfer that fails is not tried again.
std::expected<std::vector<std::uint8_t>, Error> fetch_once(Client& client, const std::string& url,
                                                           ProgressFn progress,
                                                           DownloadWatch watch = {}) {
  MemorySink sink;
  auto done = run_task(download_with(client, url, sink,
                                     with_progress(std::move(progress), std::move(watch)),
                                     DownloadOptions{.retry_delays = {}}));
  if (!done) return std::unexpected(std::move(done.error()));
  return sink.take();
}

/// Downloads from the test server with a client of its own, recording every state.
class DownloadTest : public ::testing::Test {
 protected:
  std::expected<std::vector<std::uint8_t>, Error> fetch(const std::string& url) {
    states_.clear();
    return fetch_once(client_, url, [this](const Progress& state) { states_.push_back(state); });
  }
  std::expected<std::vector<std::uint8_t>, Error> fetch_path(const std::string& path) {
    return fetch(shared_server().url(path));
  }
  DownloadTest() = default;
  explicit DownloadTest(Client::Options options) : client_(std::move(options)) {}
  Client client_;
  std::vector<Progress> states_;
};

struct SequenceCase {
  const char* path;
  std::size_t size;
  std::vector<Progress> states;
};

TEST_F(DownloadTest, PublishesOneStatePerChunk) {
  const std::vector<Progress> declared{{0, 1}, {4096, 10000}, {8192, 10000}, {10000, 10000}};
  const std::vector<Progress> undeclared{{0, 1}, {4096, 4096}, {8192, 8192}, {8292, 16384}};
  const SequenceCase cases[] = {
      {"/bytes?size=10000&pieces=4096,4096,1808", 10000, declared},
      {"/bytes?size=10000", 10000, declared},
      // Small pieces that come quickly are batched into whole chunks.
      {"/bytes?size=10000&pieces=1000,1000,1000,1000,1000,1000,1000,1000,1000,1000&pause=0", 10000,
       declared},
      {"/bytes?size=8292&pieces=4096,4096,100&framing=chunked", 8292, undeclared},
      {"/bytes?size=8292&pieces=4096,4096,100&framing=close", 8292, undeclared},
      {"/bytes?size=8292&pieces=3000,3000,2292&framing=chunked", 8292, undeclared},
      {"/bytes?size=4096", 4096, {{0, 1}, {4096, 4096}}},
      {"/bytes?size=4096&framing=chunked", 4096, {{0, 1}, {4096, 4096}}},
      {"/bytes?size=1&framing=chunked", 1, {{0, 1}, {1, 8}}},
      {"/bytes?size=20000&framing=chunked",
       20000,
       {{0, 1}, {4096, 4096}, {8192, 8192}, {12288, 16384}, {16384, 16384}, {20000, 32768}}},
      {"/bytes?size=0", 0, {{0, 1}}},
      {"/bytes?size=0&framing=chunked", 0, {{0, 1}}},
      {"/bytes?size=0&framing=close", 0, {{0, 1}}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto bytes = fetch_path(c.path);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, pattern(c.size));
    EXPECT_EQ(states_, c.states);
  }
}

TEST_F(DownloadTest, DeclaredLengthIsTheTotalThroughoutALongBody) {
  // 300000 bytes in 30 pieces of 10000 that arrive over a while: one state per full chunk.
  std::string path = "/bytes?size=300000&pieces=10000";
  for (int i = 1; i < 30; ++i) path += ",10000";
  std::vector<Progress> expected{{0, 1}};
  for (std::uint64_t done = 4096; done < 300000; done += 4096) expected.push_back({done, 300000});
  expected.push_back({300000, 300000});

  auto bytes = fetch_path(path);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(*bytes == pattern(300000));
  EXPECT_EQ(states_, expected);
}

TEST_F(DownloadTest, ErrorPagesAndRedirectsAreReturnedAsTheBody) {
  auto page = fetch_path("/echo?status=404&type=text/html&body=%3Chtml%3Enot%20found%3C/html%3E");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(std::string(page->begin(), page->end()), "<html>not found</html>");

  auto moved = fetch_path("/redirect?to=/bytes%3Fsize%3D10&body=moved");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(std::string(moved->begin(), moved->end()), "moved");
}

TEST_F(DownloadTest, CompressedBodyIsDecoded) {
  auto bytes = fetch_path("/gzip?body=an%20archive%2C%20compressed%20in%20transfer");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "an archive, compressed in transfer");
}

TEST_F(DownloadTest, BodyCutShortFailsAndKeepsTheLastState) {
  auto bytes = fetch_path("/truncate?declare=10000&send=5000");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(name_of(bytes.error()), "ReadBody");
  EXPECT_TRUE(bytes.error().message().starts_with("Failed to read request body:\n"))
      << bytes.error().message();
  // The last state stays: every byte that came before the failure.
  EXPECT_EQ(states_, (std::vector<Progress>{{0, 1}, {4096, 10000}, {5000, 10000}}));
}

TEST_F(DownloadTest, DeclaredLengthBeyondTheSinksLimitStopsAtTheHead) {
  MemorySink sink(1 << 20);
  auto done = run_task(
      download_with(client_, shared_server().url("/hostile"), sink,
                    with_progress([this](const Progress& state) { states_.push_back(state); })));
  ASSERT_FALSE(done);
  // The sink's own failure ends the download, not tried again.
  EXPECT_EQ(done.error().message(), "Request body refused:\nthe body is longer than 1048576 bytes");
  EXPECT_EQ(done.error().category(), support::ErrorCategory::Refused);
  EXPECT_TRUE(sink.bytes().empty());
  EXPECT_EQ(states_, (std::vector<Progress>{{0, 1}}));
}

// Where each of a sink's calls runs: `start` and `put_out` may block (folders, room, writes)
// and run on the blocking pool; `write` takes the bytes on the task that runs the download.
class ThreadSink final : public Sink {
 public:
  std::uint64_t held() const override { return bytes_; }
  std::string validator() const override { return {}; }
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  Taken start(std::uint64_t /*offset*/, const std::string& /*validator*/,
              std::optional<std::uint64_t> /*length*/) override {
    starts_blocking.push_back(on_blocking_pool());
    bytes_ = 0;
    return {};
  }
  Taken write(std::span<const std::uint8_t> bytes) override {
    writes_on_task.push_back(!on_blocking_pool());
    bytes_ += bytes.size();
    pending_ += bytes.size();
    return {};
  }
  bool full() const override { return pending_ >= kFull; }
  Taken put_out() override {
    puts_blocking.push_back(on_blocking_pool());
    pending_ = 0;
    return {};
  }

  static constexpr std::uint64_t kFull = 8192;
  std::vector<bool> starts_blocking;
  std::vector<bool> writes_on_task;
  std::vector<bool> puts_blocking;

 private:
  static bool on_blocking_pool() {
    return core::blocking_pool().get_executor().running_in_this_thread();
  }
  std::uint64_t bytes_ = 0;
  std::uint64_t pending_ = 0;
};

TEST_F(DownloadTest, TheSinksFileWorkRunsOnTheBlockingPoolAndItsMemoryStaysBounded) {
  ThreadSink sink;
  auto done = run_task(download_with(client_, shared_server().url("/bytes?size=40000"), sink, {},
                                     DownloadOptions{.retry_delays = {}}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(sink.starts_blocking, std::vector<bool>{true});
  EXPECT_EQ(sink.writes_on_task, std::vector<bool>(sink.writes_on_task.size(), true));
  // Put out each time it held 8192 bytes, so that 40000 bytes fill it several times.
  EXPECT_GE(sink.puts_blocking.size(), 3U);
  EXPECT_EQ(sink.puts_blocking, std::vector<bool>(sink.puts_blocking.size(), true));
}

TEST_F(DownloadTest, WatchSeesTheHeadAndEachChunkBeforeItIsKeptAndCanStopIt) {
  struct Seen {
    long status = 0;
    std::optional<std::uint64_t> declared;
    std::vector<std::size_t> chunks;
  };
  const auto watch_until = [](Seen& seen, std::size_t limit) {
    return body_watch(
        [&seen](long status, std::optional<std::uint64_t> declared) -> Taken {
          seen.status = status;
          seen.declared = declared;
          return {};
        },
        [&seen, limit,
         total = std::size_t{0}](std::span<const std::uint8_t> chunk) mutable -> Taken {
          seen.chunks.push_back(chunk.size());
          total += chunk.size();
          if (total <= limit) return {};
          return refuse("past the limit", support::ErrorCategory::Damaged);
        });
  };
  const auto fetch_watched = [this](const std::string& path, DownloadWatch watch) {
    states_.clear();
    return fetch_once(
        client_, shared_server().url(path),
        [this](const Progress& state) { states_.push_back(state); }, std::move(watch));
  };

  Seen all;
  auto bytes = fetch_watched("/bytes?size=10000", watch_until(all, 10000));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.declared, std::optional<std::uint64_t>(10000));
  EXPECT_EQ(all.chunks, (std::vector<std::size_t>{4096, 4096, 1808}));

  // Without a declared length: stopped at the first chunk past the limit, which is not kept.
  Seen stopped;
  bytes = fetch_watched("/bytes?size=20000&framing=chunked", watch_until(stopped, 5000));
  ASSERT_FALSE(bytes);
  // The watch's own failure is the download's.
  EXPECT_EQ(bytes.error().message(), "Request body refused:\npast the limit");
  EXPECT_EQ(bytes.error().category(), support::ErrorCategory::Damaged);
  EXPECT_EQ(stopped.declared, std::nullopt);
  EXPECT_EQ(stopped.chunks, (std::vector<std::size_t>{4096, 4096}));
  EXPECT_EQ(states_, (std::vector<Progress>{{0, 1}, {4096, 4096}}));

  // A head that is refused ends the download before any body is read or reserved.
  Seen refused;
  DownloadWatch by_status = body_watch(
      [&refused](long status, std::optional<std::uint64_t>) -> Taken {
        refused.status = status;
        if (status == 200) return {};
        return refuse("not the file", support::ErrorCategory::NotHere);
      },
      {});
  bytes = fetch_watched("/echo?status=404&body=missing", std::move(by_status));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "Request body refused:\nnot the file");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(states_, (std::vector<Progress>{{0, 1}}));
}

TEST_F(DownloadTest, BadUrlFailsTheRequestWithTheUrl) {
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(httptest::closed_port()) + "/summer/velmora-linux.zip";
  for (const std::string& url : {std::string("::not a url::"), closed}) {
    SCOPED_TRACE(url);
    auto bytes = fetch(url);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(name_of(bytes.error()), "GetRequest");
    EXPECT_TRUE(bytes.error().message().starts_with("GET request failed to " + url + ":\n"));
    EXPECT_EQ(states_, (std::vector<Progress>{{0, 1}}));
  }
}

TEST_F(DownloadTest, UntrustedHttpsServerIsRefusedAndTrustedOneServes) {
  httptest::TempDir dir;
  const auto certificate = httptest::make_self_signed_certificate(dir.path());
  httptest::TestServer server(certificate);
  auto refused = fetch(server.url("/bytes?size=100"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(name_of(refused.error()), "GetRequest");

  Client trusting(Client::Options{.ca_file = certificate.cert.string()});
  auto bytes = fetch_once(trusting, server.url("/bytes?size=100"), [](const Progress&) {});
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, pattern(100));
}

/// Downloads with a client whose stall limit is one second (the program's is 60).
class StallTest : public DownloadTest {
 protected:
  StallTest() : DownloadTest(options()) {}
  static Client::Options options() {
    Client::Options options;
    options.stall_limit = std::chrono::seconds(1);
    return options;
  }
};

// A link that brings a piece every 400 ms: never cut by the stall limit, and each piece reaches
// the progress on its own instead of waiting for a whole chunk.
TEST_F(StallTest, SlowButMovingTransferShowsEachPieceAndIsNeverCut) {
  auto bytes = fetch_path("/bytes?size=5000&pieces=1000,1000,1000,1000,1000&pause=0.4");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, pattern(5000));
  EXPECT_EQ(states_,
            (std::vector<Progress>{
                {0, 1}, {1000, 5000}, {2000, 5000}, {3000, 5000}, {4000, 5000}, {5000, 5000}}));
}

struct StallCase {
  const char* path;
  const char* error;
  const char* text;
  std::vector<Progress> states;
};

// A server that stops sending ends the transfer with the error of the point where it stopped; the
// bytes that did come are shown first.
TEST_F(StallTest, ServerThatStopsSendingEndsTheTransfer) {
  const StallCase cases[] = {
      {"/wait?key=never",
       "GetRequest",
       "No data received for 1 s while waiting for the response",
       {{0, 1}}},
      {"/stall?declare=20000&send=10000",
       "ReadBody",
       "No data received for 1 s in the middle of the body",
       {{0, 1}, {4096, 20000}, {8192, 20000}, {10000, 20000}}},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto bytes = fetch_path(c.path);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(name_of(bytes.error()), c.error);
    EXPECT_NE(bytes.error().message().find(c.text), std::string::npos) << bytes.error().message();
    EXPECT_EQ(states_, c.states);
  }
}

// The /resumable requests of `key` that the test server saw.
std::string requests(const std::string& key) {
  MemorySink sink;
  Client client;
  auto done = run_task(download_with(client, shared_server().url("/requests?key=" + key), sink));
  if (!done) return done.error().message();
  return std::string(sink.bytes().begin(), sink.bytes().end());
}

// The program's own entry point: the shared client, progress to the caller's callable, and a
// failure that may pass tried again after 1, 2 and 4 s before it is reported.
TEST(Download, ReportsProgressThroughTheSharedClientAndGivesUpAfterThreeRetries) {
  Progress last;
  auto record = [&last](const Progress& progress) { last = progress; };
  MemorySink sink;
  auto done =
      run_task(download_with(http::Client::shared(), shared_server().url("/bytes?size=10000"), sink,
                             with_progress(record)));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(sink.bytes(), pattern(10000));
  EXPECT_EQ(last, (Progress{10000, 10000}));

  const auto began = std::chrono::steady_clock::now();
  MemorySink cut_sink;
  auto cut = run_task(
      download_with(http::Client::shared(),
                    shared_server().url("/resumable?size=9000&cut=100&fails=9&key=give-up"),
                    cut_sink, with_progress(record)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(name_of(cut.error()), "ReadBody");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(7));
  EXPECT_EQ(requests("give-up"),
            "200 - -\n"
            "206 bytes=100- \"one\"\n"
            "206 bytes=200- \"one\"\n"
            "206 bytes=300- \"one\"\n");
  EXPECT_EQ(cut_sink.bytes(), pattern(400));
}

/// Downloads that continue from the bytes a sink holds, with retries 10 ms apart.
class ResumeTest : public DownloadTest {
 protected:
  // Downloads `path` once, without retries, into `sink`: a failure (the server cuts the body).
  std::expected<void, Error> fetch_once(MemorySink& sink, const std::string& path) {
    return run_task(download_with(client_, shared_server().url(path), sink, {},
                                  DownloadOptions{.retry_delays = {}}));
  }
  std::expected<void, Error> fetch_into(MemorySink& sink, const std::string& path,
                                        DownloadWatch watch = {}) {
    states_.clear();
    return run_task(
        download_with(client_, shared_server().url(path), sink,
                      with_progress([this](const Progress& state) { states_.push_back(state); },
                                    std::move(watch)),
                      DownloadOptions{.retry_delays = kQuickRetries}));
  }
  static constexpr std::chrono::milliseconds kQuickRetries[] = {
      std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
};

// Through a link with latency each attempt costs one round trip: the continuation of a cut body
// is one request more, however far the first had come.
TEST_F(ResumeTest, ThroughALinkEachAttemptIsOneRoundTrip) {
  test_support::Link link(VELMORA_TOOLS_DIR, shared_server().port(), std::chrono::milliseconds(20));
  MemorySink whole;
  ASSERT_TRUE(
      run_task(download_with(client_, link.through(shared_server().url("/bytes?size=200000")),
                             whole, {}, DownloadOptions{.retry_delays = {}})));
  EXPECT_EQ(whole.bytes(), pattern(200000));
  EXPECT_EQ(link.round_trips(), 1u);

  MemorySink sink;
  auto done = run_task(download_with(
      client_,
      link.through(shared_server().url("/resumable?size=200000&cut=90000&fails=1&key=link")), sink,
      {}, DownloadOptions{.retry_delays = kQuickRetries}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(sink.bytes(), pattern(200000));
  EXPECT_EQ(link.round_trips(), 3u);
  EXPECT_EQ(requests("link"), "200 - -\n206 bytes=90000- \"one\"\n");
}

TEST_F(ResumeTest, RetriesContinueFromTheBytesHeldAndSucceedOnTheThirdTry) {
  MemorySink sink;
  auto done = fetch_into(sink, "/resumable?size=10000&cut=4000&fails=2&key=third-try");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(sink.bytes(), pattern(10000));
  EXPECT_EQ(requests("third-try"),
            "200 - -\n"
            "206 bytes=4000- \"one\"\n"
            "206 bytes=8000- \"one\"\n");
  // The bar never goes back: each try continues from the bytes held.
  for (std::size_t i = 1; i < states_.size(); ++i) {
    EXPECT_GE(states_[i].downloaded, states_[i - 1].downloaded) << i;
  }
  EXPECT_NE(std::find(states_.begin(), states_.end(), Progress{8000, 10000}), states_.end());
  EXPECT_EQ(states_.back(), (Progress{10000, 10000}));
}

struct ResumeCase {
  const char* name;
  const char* validator;               // the query part that sets the server's validators
  const char* second;                  // more of the query of the second download
  std::string request;                 // how the server answered it, and what it was asked
  bool changed;                        // the second download gets another version of the body
  std::vector<Progress> first_states;  // of the second download, before its chunks
};

// A body cut at 40% leaves its bytes and validator in the sink; the next download asks for the
// rest, and whatever does not continue those bytes exactly starts over from zero.
TEST_F(ResumeTest, ContinuesWithRangeAndIfRangeOrStartsOver) {
  const std::string modified = "Wed, 16 Dec 2026 12:00:00 GMT";
  const ResumeCase cases[] = {
      {"206", "", "", "206 bytes=4000- \"one\"", false, {{0, 1}, {4000, 10000}}},
      {"Last-Modified",
       "&etag=&modified",
       "",
       "206 bytes=4000- " + modified,
       false,
       {{0, 1}, {4000, 10000}}},
      {"weak ETag",
       "&etag=W/%22one%22&modified",
       "",
       "206 bytes=4000- " + modified,
       false,
       {{0, 1}, {4000, 10000}}},
      {"200 instead of 206", "", "&range=ignore", "200 bytes=4000- \"one\"", false, {{0, 1}}},
      {"changed ETag", "", "&etag=%22new%22", "200 bytes=4000- \"one\"", true, {{0, 1}}},
      {"416", "", "&range=refuse", "416 bytes=4000- \"one\"", false, {{0, 1}}},
  };
  int n = 0;
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "case" + std::to_string(n++);
    const std::string base = "/resumable?size=10000&key=" + key + c.validator;
    MemorySink sink;
    ASSERT_FALSE(fetch_once(sink, base + "&cut=4000&fails=1"));
    ASSERT_EQ(sink.held(), 4000u);

    auto done = fetch_into(sink, base + c.second);
    ASSERT_TRUE(done) << done.error().message();
    std::vector<std::uint8_t> expected = pattern(10000);
    if (c.changed) std::reverse(expected.begin(), expected.end());
    EXPECT_TRUE(sink.bytes() == expected);
    const std::string seen = requests(key);
    EXPECT_NE(seen.find("\n" + c.request + "\n"), std::string::npos) << seen;
    ASSERT_GE(states_.size(), c.first_states.size());
    EXPECT_EQ(std::vector<Progress>(states_.begin(), states_.begin() + c.first_states.size()),
              c.first_states);
  }
}

// A 206 continues the held bytes only when it is the rest of the very same body: the validator
// sent in If-Range, a range from exactly the held bytes to the last byte of the same length.
// Any other is not taken: the body is fetched again from its first byte.
TEST_F(ResumeTest, A206ThatDoesNotContinueTheHeldBodyIsNotTaken) {
  for (const char* answer : {"other-etag", "no-etag", "shift", "short", "longer"}) {
    SCOPED_TRACE(answer);
    const std::string key = std::string("wrong-206-") + answer;
    const std::string base = "/resumable?size=10000&key=" + key;
    MemorySink sink;
    ASSERT_FALSE(fetch_once(sink, base + "&cut=4000&fails=1"));
    ASSERT_EQ(sink.held(), 4000u);
    auto done = fetch_into(sink, base + "&answer=" + answer);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(sink.bytes() == pattern(10000));
    EXPECT_EQ(requests(key),
              "200 - -\n"
              "206 bytes=4000- \"one\"\n"
              "200 - -\n");
  }
}

// Bytes of an answer that named no validator are never continued under the validator of an
// answer before it: that would join two different bodies.
TEST_F(ResumeTest, BytesOfAnAnswerWithoutAValidatorAreNotContinued) {
  MemorySink sink;
  ASSERT_FALSE(fetch_once(sink, "/resumable?size=10000&key=mix-1&cut=4000&fails=1"));
  // The server now sends another body, without a validator, and is cut again.
  ASSERT_FALSE(fetch_once(sink, "/resumable?size=10000&key=mix-2&etag=&body=new&cut=6000&fails=1"));
  ASSERT_EQ(sink.held(), 6000u);
  EXPECT_EQ(sink.validator(), "");
  auto third = fetch_into(sink, "/resumable?size=10000&key=mix-3");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(sink.bytes() == pattern(10000));
  EXPECT_EQ(requests("mix-3"), "200 - -\n");
}

// A watch sees each byte of the body once, in order: it is told when the body starts over.
TEST_F(ResumeTest, WatchRestartsWhenTheBodyStartsOver) {
  MemorySink sink;
  std::uint64_t seen = 0;
  int restarts = 0;
  DownloadWatch watch = body_watch(
      {},
      [&seen](std::span<const std::uint8_t> chunk) -> Taken {
        seen += chunk.size();
        return {};
      },
      [&] {
        seen = 0;
        ++restarts;
      });
  auto done = fetch_into(sink, "/resumable?size=10000&cut=4000&fails=1&range=ignore&key=restart",
                         std::move(watch));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(seen, 10000u);
  EXPECT_EQ(sink.bytes(), pattern(10000));
}

TEST(ContentRange, ReadsFirstLastAndLength) {
  using detail::ContentRange;
  using detail::parse_content_range;
  EXPECT_EQ(parse_content_range("bytes 10-99/100"), (ContentRange{10, 99, 100}));
  EXPECT_EQ(parse_content_range("bytes 0-0/*"), (ContentRange{0, 0, std::nullopt}));
  for (const char* bad : {"", "bytes */100", "bytes 10-9/100", "bytes 10-99/99", "items 1-2/3",
                          "bytes 1-2", "bytes a-2/3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_content_range(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace velmora::logic::http
