// Seeded random mutations of valid RFC 3339 texts, checked against a plain reference reading:
// the parser never crashes, accepts exactly the texts the reference accepts, reads the same
// fields and instant, and writes a text that parses back to the same date-time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/datetime.h"
#include "support/quote.h"

namespace velmora::support {
namespace {

// A fixed seed makes each run try the same texts, so a failing mutation number can be reproduced.
constexpr std::uint32_t kSeed = 33390;
constexpr int kMutations = 20000;

// Valid texts near the edges: lower-case separators, a leap second, 29 February, the first and
// last year, the widest offsets, and a fraction with more than nine digits.
const std::vector<std::string> kSeeds = {
    "2021-08-19T18:05:12Z",
    "2021-08-19t18:05:12.25+02:00",
    "2016-12-31T23:59:60.5-05:30",
    "2020-02-29T00:00:00.000001z",
    "0000-01-01T00:00:00+23:59",
    "9999-12-31T23:59:59.999999999-23:59",
    "1999-12-31T23:59:59.1234567891234Z",
};

struct Reference {
  int year, month, day, hour, minute, second;
  std::uint32_t nanos;
  int offset;
};

// The reference reading: the grammar as a regular expression, then the ranges.
std::optional<Reference> reference(const std::string& text) {
  static const std::regex grammar(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, grammar)) return std::nullopt;
  // Call it only for groups that matched: stoi throws on an empty string. The grammar limits these
  // groups to four digits, so they cannot overflow.
  auto number = [&](int i) { return std::stoi(m[i].str()); };
  Reference r{number(1), number(2), number(3), number(4), number(5), number(6), 0, 0};
  if (m[7].matched) {
    // Pads and cuts to nine digits: "25" becomes 250000000, and "1234567891234" becomes 123456789,
    // cut off and not rounded.
    const std::string digits = (m[7].str() + "000000000").substr(0, 9);
    r.nanos = static_cast<std::uint32_t>(std::stoul(digits));
  }
  // Without a Z the offset groups must have matched. "-05:30" gives -(5 * 3600 + 30 * 60) =
  // -19800.
  if (!m[8].matched) {
    if (number(10) > 23 || number(11) > 59) return std::nullopt;
    r.offset = (m[9].str() == "-" ? -1 : 1) * (number(10) * 3600 + number(11) * 60);
  }
  using namespace std::chrono;
  const year_month_day date{year{r.year}, month{static_cast<unsigned>(r.month)},
                            day{static_cast<unsigned>(r.day)}};
  // ok() rejects dates such as month 13 or 30 February. Second 60 is accepted at any time of day,
  // not only at 23:59.
  if (!date.ok() || r.hour > 23 || r.minute > 59 || r.second > 60) return std::nullopt;
  return r;
}

// Expects a date that `reference` has accepted.
std::int64_t reference_seconds(const Reference& r) {
  using namespace std::chrono;
  const sys_days days{year{r.year} / month{static_cast<unsigned>(r.month)} /
                      day{static_cast<unsigned>(r.day)}};
  // A leap second counts as the second before it, so 23:59:60 and 23:59:59 give the same number.
  const int second = r.second == 60 ? 59 : r.second;
  // Local time less its offset is UTC: 18:05:12+02:00 counts as 16:05:12. The days are widened
  // first, as their seconds can exceed 32 bits.
  return std::int64_t{days.time_since_epoch().count()} * 86400 + r.hour * 3600 + r.minute * 60 +
         second - r.offset;
}

TEST(DateTimeFuzz, MutatedTextsMatchTheReferenceAndRoundTrip) {
  std::mt19937 rng(kSeed);
  auto below = [&](std::size_t n) { return n == 0 ? std::size_t{0} : rng() % n; };
  const std::string alphabet = "0123456789-:.TtZz+ \x7f\xc3";
  int accepted = 0;
  for (int i = 0; i < kMutations; ++i) {
    std::string text = kSeeds[i % kSeeds.size()];
    const int steps = 1 + static_cast<int>(below(3));
    for (int s = 0; s < steps; ++s) {
      // May be one past the last character, where insert appends and erase removes nothing; the
      // overwriting cases check for it.
      const std::size_t at = below(text.size() + 1);
      switch (below(5)) {
        case 0:
          if (at < text.size()) text[at] = alphabet[below(alphabet.size())];
          break;
        case 1:
          text.insert(at, 1, alphabet[below(alphabet.size())]);
          break;
        case 2:
          text.erase(at, 1 + below(3));
          break;
        case 3:
          // Any byte value, including NUL and bytes that are not ASCII.
          if (at < text.size()) text[at] = static_cast<char>(below(256));
          break;
        default:
          // Swapping in a digit often keeps the grammar intact, so the range checks are reached
          // too.
          if (at < text.size()) text[at] = static_cast<char>('0' + below(10));
      }
    }
    SCOPED_TRACE("mutation " + std::to_string(i) + ": " + support::quoted(text));

    const auto parsed = DateTime::parse_rfc3339(text);
    const auto expected = reference(text);
    // Stops the test on a disagreement, so `expected` can be dereferenced below once `parsed`
    // holds a value.
    ASSERT_EQ(parsed.has_value(), expected.has_value())
        << (parsed ? parsed->to_rfc3339() : std::string(describe(parsed.error())));
    if (!parsed) {
      EXPECT_NE(parsed.error(), ParseError::NotEnough);
      EXPECT_NE(parsed.error(), ParseError::BadFormat);
      continue;
    }
    ++accepted;
    EXPECT_EQ(parsed->year(), expected->year);
    EXPECT_EQ(parsed->month(), expected->month);
    EXPECT_EQ(parsed->day(), expected->day);
    EXPECT_EQ(parsed->hour(), expected->hour);
    EXPECT_EQ(parsed->minute(), expected->minute);
    EXPECT_EQ(parsed->second(), expected->second);
    EXPECT_EQ(parsed->nanosecond(), expected->nanos);
    EXPECT_EQ(parsed->offset_seconds(), expected->offset);
    EXPECT_EQ(parsed->instant().seconds, reference_seconds(*expected));

    const std::string written = parsed->to_rfc3339();
    // The written text may differ from the mutated one, so the instant and offset are compared,
    // and then a second writing has to repeat the first exactly.
    const auto again = DateTime::parse_rfc3339(written);
    ASSERT_TRUE(again.has_value()) << written;
    EXPECT_EQ(again->instant(), parsed->instant());
    EXPECT_EQ(again->offset_seconds(), parsed->offset_seconds());
    EXPECT_EQ(again->to_rfc3339(), written);
  }
  std::printf("%d mutations: %d accepted\n", kMutations, accepted);
  // More than 1000 of the 20000 texts have to be accepted; otherwise the field and round-trip
  // checks above would hardly have run.
  EXPECT_GT(accepted, kMutations / 20);
}

}  // namespace
}  // namespace velmora::support
