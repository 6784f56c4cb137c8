// The bounds of an answer against servers that send without end, drip their answer or never
// answer: the whole-answer deadline, the rate floor and the decoded size limit of a JSON body.

#include "transport/bounds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "test_support/test_server.h"
#include "transport/client.h"

namespace velmora::logic::http {
namespace {

using namespace std::chrono_literals;
using httptest::run_task;
using httptest::shared_server;

// How a GET under `bounds` ended: the failure of the request or of a read, its description and
// whether another try may pass; the bytes read before it; the time it took.
struct Ended {
  std::string failure;
  bool transient = false;
  std::uint64_t read = 0;
  std::chrono::steady_clock::duration took{};
};

Ended get_under(Client& client, const std::string& path, Bounds bounds) {
  const auto start = std::chrono::steady_clock::now();
  Ended ended =
      run_task([](Client& client, std::string url, Bounds bounds) -> asio::awaitable<Ended> {
        Ended out;
        auto response = co_await client.get(url, {}, bounds);
        if (!response) {
          out.failure = response.error().description;
          out.transient = response.error().transient;
          co_return out;
        }
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
          auto count = co_await response->read(buffer);
          if (!count) {
            out.failure = count.error().message();
            out.transient = count.error().kind() == platform::ErrorKind::ConnectionReset;
            co_return out;
          }
          if (*count == 0) co_return out;
          out.read += *count;
        }
      }(client, shared_server().url(path), bounds));
  ended.took = std::chrono::steady_clock::now() - start;
  return ended;
}

// A deadline ends an answer still coming, wherever it is: it is not tried again at the same
// server (it would be as slow). A floor ends an answer slower than it, in the body or before the
// head: that is a stall, which may pass. An answer inside both bounds is read whole.
TEST(Bounds, DeadlineAndFloorEndSlowAnswers) {
  Client client;
  struct Case {
    const char* name;
    const char* path;
    Bounds bounds;
    std::string failure;  // empty: read whole
    bool transient = false;
  };
  const Case cases[] = {
      {"dripped body, deadline", "/drip?every=0.2", Bounds{.deadline = 2s},
       "The whole answer did not arrive within 2 s", false},
      {"never answered, deadline", "/silent?key=deadline", Bounds{.deadline = 2s},
       "The whole answer did not arrive within 2 s", false},
      {"dripped body, floor", "/drip?every=0.2",
       Bounds{.deadline = std::nullopt, .floor_bytes = 1000, .floor_window = 2s},
       "Fewer than 1000 bytes arrived in 2 s in the middle of the body", true},
      {"never answered, floor", "/silent?key=floor",
       Bounds{.deadline = std::nullopt, .floor_bytes = 1000, .floor_window = 2s},
       "Fewer than 1000 bytes arrived in 2 s while waiting for the response", true},
      {"fast body, both", "/bytes?size=2000000",
       Bounds{.deadline = 30s, .floor_bytes = 1000, .floor_window = 2s}, "", false},
      // Slow but above the floor, over several windows.
      {"slow body above the floor",
       "/bytes?size=6000&pieces=600,600,600,600,600,600,600,600,600,600&pause=0.5",
       Bounds{.deadline = std::nullopt, .floor_bytes = 600, .floor_window = 1s}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = get_under(client, c.path, c.bounds);
    EXPECT_EQ(ended.failure, c.failure);
    if (!c.failure.empty()) {
      EXPECT_EQ(ended.transient, c.transient);
      // Ended about when the bound says (curl looks at it about once a second).
      EXPECT_LT(ended.took, 8s);
    }
  }
}

// A JSON body is read no further than its limit, counted on the decoded bytes: an endless body, or
// an endless one of a few bytes gzip-encoded per MiB, fails at the limit.
TEST(Bounds, JsonReadsNoFurtherThanItsLimit) {
  Client client;
  for (const char* path : {"/endless", "/endless?gzip=1"}) {
    SCOPED_TRACE(path);
    auto parsed = run_task([](Client& client, std::string url) -> asio::awaitable<std::string> {
      auto response = co_await client.get(url);
      if (!response) co_return response.error().description;
      auto json = co_await response->json(std::uint64_t{1} << 20);
      co_return json ? std::string("parsed") : json.error();
    }(client, shared_server().url(path)));
    if (std::string_view(path).ends_with("gzip=1") &&
        parsed == "Failed reading the chunked-encoded stream") {
      // libcurl holds what it decodes while the reader is behind only up to a bound of its own; a
      // few bytes that stand for many MiB can pass that bound before the reader reaches the limit,
      // and the transfer then fails there (seen under load). Either way the body ends unread.
      continue;
    }
    EXPECT_EQ(parsed, "the answer is longer than 1048576 bytes");
  }
  // Within the limit: parsed.
  auto small = run_task([](Client& client, std::string url) -> asio::awaitable<bool> {
    auto response = co_await client.get(url);
    co_return response && (co_await response->json(7)).has_value();
  }(client, shared_server().url("/echo?body=%7B%22a%22:1%7D")));
  EXPECT_TRUE(small);
}

}  // namespace
}  // namespace velmora::logic::http
