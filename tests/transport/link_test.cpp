// The tests' link (tools/link/link.py) behaves as a player's line: one rate each way, shared by
// every connection, and a count of the round trips the client makes.

#include "test_support/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "test_support/range_server.h"
#include "test_support/run_task.h"
#include "transport/client.h"
#include "transport/range.h"

namespace velmora::logic {
namespace {

using test_support::run_task;

// Six requests under way at once get no more than one would: 1.2 MB at 2 MB/s takes 0.6 s
// whatever the connections (one connection's share alone would come in 0.1 s), and the six sent
// together are one round trip.
TEST(Link, ConnectionsAtOnceShareOneRate) {
  constexpr double kMegabits = 16;  // 2,000,000 bytes a second
  constexpr std::uint64_t kPiece = 200000;
  constexpr std::size_t kPieces = 6;
  std::vector<std::uint8_t> body(kPiece * kPieces);
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  test_support::RangeServer server;
  server.put("/body", body);
  test_support::Link link(VELMORA_TOOLS_DIR, server.port(), std::chrono::milliseconds(20),
                          kMegabits);
  http::Client client;
  http::RangeReader reader(client, link.through(server.url("/body")));
  auto end = run_task(reader.fetch_end(1, [](std::span<const std::uint8_t>) { return true; }));
  ASSERT_TRUE(end) << end.error();

  std::vector<http::RangeReader::Span> spans;
  for (std::uint64_t at = 0; at < body.size(); at += kPiece) spans.push_back({at, kPiece});
  const auto began = std::chrono::steady_clock::now();
  auto together = run_task(reader.fetch_together(spans));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(together) << together.error();
  for (std::size_t i = 0; i < kPieces; ++i) {
    EXPECT_TRUE(std::equal((*together)[i].begin(), (*together)[i].end(),
                           body.begin() + static_cast<std::ptrdiff_t>(i * kPiece),
                           body.begin() + static_cast<std::ptrdiff_t>((i + 1) * kPiece)))
        << i;
  }
  EXPECT_GE(took.count(), 0.9 * static_cast<double>(body.size()) / (kMegabits * 1e6 / 8));
  EXPECT_EQ(link.round_trips(), 2u);
  EXPECT_GE(link.connections(), kPieces);
}

}  // namespace
}  // namespace velmora::logic
