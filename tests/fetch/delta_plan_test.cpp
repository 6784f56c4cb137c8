// The plan of a delta on its own: which runs of a new package are copied and which fetched, and
// how long a copy between two fetched runs may be and still be fetched with them.

#include "fetch/delta_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::logic::delta_plan {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// An entry of the new package at `offset`, `length` bytes, copied from `old_offset`.
Candidate copy(std::uint64_t offset, std::uint64_t length, std::uint64_t old_offset) {
  Candidate c;
  c.offset = offset;
  c.length = length;
  c.old_offset = old_offset;
  return c;
}

// A run as (offset, length, where it is copied from: -1 when fetched).
using Seen = std::tuple<std::uint64_t, std::uint64_t, long long>;
std::vector<Seen> seen(const std::vector<Run>& runs) {
  std::vector<Seen> out;
  for (const Run& run : runs) {
    out.emplace_back(run.offset, run.length, run.from ? static_cast<long long>(*run.from) : -1);
  }
  return out;
}

// Each plan covers [0, end) in order; a copy shorter than the gap is fetched only between two
// fetched runs, and neighbours of one kind join when their bytes follow on in both archives.
TEST(PlanRuns, JoinsShortCopiesBetweenFetchedRunsAndRunsThatFollowOn) {
  constexpr std::uint64_t kGap = 64;
  const struct {
    const char* name;
    std::vector<Candidate> copies;
    std::uint64_t end;
    std::vector<Seen> runs;
  } cases[] = {
      {"nothing copied", {}, 500, {{0, 500, -1}}},
      {"a short copy between two fetched runs is fetched with them",
       {copy(0, 100, 1000), copy(200, 50, 2000), copy(400, 100, 3000)},
       500,
       {{0, 100, 1000}, {100, 300, -1}, {400, 100, 3000}}},
      {"a copy of the gap's length stays a copy",
       {copy(100, 64, 2000)},
       300,
       {{0, 100, -1}, {100, 64, 2000}, {164, 136, -1}}},
      {"a copy one byte shorter than the gap is fetched",
       {copy(100, 63, 2000)},
       300,
       {{0, 300, -1}}},
      {"a short copy at the start stays a copy",
       {copy(0, 10, 2000)},
       300,
       {{0, 10, 2000}, {10, 290, -1}}},
      {"a short copy at the end stays a copy",
       {copy(290, 10, 2000)},
       300,
       {{0, 290, -1}, {290, 10, 2000}}},
      {"a short copy beside another copy stays a copy",
       {copy(100, 10, 2000), copy(110, 100, 5000)},
       300,
       {{0, 100, -1}, {100, 10, 2000}, {110, 100, 5000}, {210, 90, -1}}},
      {"a short copy after another copy stays a copy",
       {copy(100, 100, 5000), copy(200, 10, 2000)},
       300,
       {{0, 100, -1}, {100, 100, 5000}, {200, 10, 2000}, {210, 90, -1}}},
      {"copies that follow on in the old archive are one run",
       {copy(0, 100, 1000), copy(100, 50, 1100), copy(150, 50, 1150)},
       200,
       {{0, 200, 1000}}},
      {"copies that do not follow on there are not",
       {copy(0, 100, 1000), copy(100, 50, 1200)},
       150,
       {{0, 100, 1000}, {100, 50, 1200}}},
      {"two short copies fetched, with everything between them",
       {copy(100, 20, 2000), copy(200, 20, 3000)},
       300,
       {{0, 300, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen(plan_runs(c.copies, c.end, kGap)), c.runs);
  }
}

// The gap is what the link carries in a round trip shared among the requests sent at once (6),
// never less than the least asked for and never more than a fetched piece (4 MiB).
TEST(LinkGap, GrowsWithWhatTheLinkCarriesInARoundTrip) {
  const struct {
    const char* name;
    std::optional<double> bytes_per_second;
    milliseconds round_trip;
    std::uint64_t least;
    std::uint64_t gap;
  } cases[] = {
      {"no rate measured", std::nullopt, milliseconds(200), 64 * kKiB, 64 * kKiB},
      {"a slow link: the least", 1e6, milliseconds(40), 64 * kKiB, 64 * kKiB},
      {"100 MB/s over 40 ms", 100e6, milliseconds(40), 64 * kKiB, 666666},
      {"12 MB/s over 200 ms", 12e6, milliseconds(200), 64 * kKiB, 400000},
      {"a fast link far away: one piece", 1e9, milliseconds(100), 64 * kKiB, 4 * kMiB},
      {"a larger least", 100e6, milliseconds(40), 1 * kMiB, 1 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_gap(c.bytes_per_second, c.round_trip, c.least), c.gap);
  }
}

}  // namespace
}  // namespace velmora::logic::delta_plan
