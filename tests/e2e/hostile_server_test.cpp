// The program built with a release key against a version API that sends without end or drips
// its answer: the run fails within the list's bounds with the reason, and starts no client.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/signed_feed.h"
#include "test_support/run.h"

namespace velmora {
namespace {

using test_support::read_bytes;

class HostileServer : public e2e::SignedFeed {};

TEST_F(HostileServer, AnEndlessVersionListIsReadNoFurtherThanItsLimit) {
  publish("2.0", "2026-12-01T10:00:00Z");
  feed_.start({"--endless-suffix", "/latestVersions/release"});
  auto r = updater({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "HTTP error:\nFailed to parse JSON:\nthe answer is longer than 1048576 bytes\n");
  EXPECT_FALSE(client_started());
  EXPECT_EQ(read_bytes(info_file()), e2e::kInfo);
}

// A list dripped a byte a second ends at the small files' deadline (30 s), not when the server
// likes.
TEST_F(HostileServer, ADrippedVersionListEndsAtItsDeadline) {
  publish("2.0", "2026-12-01T10:00:00Z");
  feed_.start({"--drip-suffix", "/latestVersions/release"});
  const auto start = std::chrono::steady_clock::now();
  auto r = updater({});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "HTTP error:\nFailed to parse JSON:\nThe whole answer did not arrive within 30 s\n");
  EXPECT_FALSE(client_started());
  EXPECT_EQ(feed_.requests(), "GET /v1/client/latestVersions/release 200\n");
}

}  // namespace
}  // namespace velmora
