/*
 * Pins down how RFC 3339 text becomes a `DateTime` and how that value is written, compared and
 * counted in seconds. Two tables drive the parser: accepted texts are parsed, written and parsed
 * again, while each rejected text must give one exact `ParseError`. The order tests build their
 * values through `at`, so they depend on parsing too. Equality looks only at the instant, which is
 * why offsets are checked separately.
 */
#include "support/datetime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::support {
namespace {

// One accepted text and its expected output. The two differ wherever the input is not already
// canonical, as when `Z` comes back as `+00:00`.
struct ValidCase {
  std::string text;
  std::string written;  // what `to_rfc3339` gives back
  // Positive east of UTC: `-05:30` is -(5 * 3600 + 30 * 60) = -19800.
  int offset_seconds;
};

TEST(DateTimeParse, AcceptsValidTextsAndWritesTheCanonicalForm) {
  // A fraction is written with 0, 3, 6 or 9 digits, the fewest that keep its value: `.25` gives
  // `.250`, `.1234` gives `.123400` and `.000` disappears. Digits past the ninth are accepted but
  // dropped, so `.0000000001` disappears as well.
  const std::vector<ValidCase> cases = {
      {"2021-08-19T18:05:12Z", "2021-08-19T18:05:12+00:00", 0},
      {"2021-08-19t18:05:12z", "2021-08-19T18:05:12+00:00", 0},
      {"2021-08-19T18:05:12+00:00", "2021-08-19T18:05:12+00:00", 0},
      {"2021-08-19T18:05:12-00:00", "2021-08-19T18:05:12+00:00", 0},
      {"2021-08-19T18:05:12.25+02:00", "2021-08-19T18:05:12.250+02:00", 7200},
      {"2021-08-19T18:05:12.5-05:30", "2021-08-19T18:05:12.500-05:30", -19800},
      {"2021-08-19T18:05:12.000001Z", "2021-08-19T18:05:12.000001+00:00", 0},
      {"2021-08-19T18:05:12.0000010Z", "2021-08-19T18:05:12.000001+00:00", 0},
      {"2021-08-19T18:05:12.1234Z", "2021-08-19T18:05:12.123400+00:00", 0},
      {"2021-08-19T18:05:12.123456789Z", "2021-08-19T18:05:12.123456789+00:00", 0},
      {"2021-08-19T18:05:12.0000000001Z", "2021-08-19T18:05:12+00:00", 0},
      {"2021-08-19T18:05:12.1234567891234567890Z", "2021-08-19T18:05:12.123456789+00:00", 0},
      {"2021-08-19T18:05:12.000Z", "2021-08-19T18:05:12+00:00", 0},
      {"2021-08-19T18:05:12.010000000Z", "2021-08-19T18:05:12.010+00:00", 0},
      {"2021-08-19T18:05:12.000000100Z", "2021-08-19T18:05:12.000000100+00:00", 0},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00", 0},
      {"2016-12-31T23:59:60.5+01:00", "2016-12-31T23:59:60.500+01:00", 3600},
      {"2020-02-29T00:00:00Z", "2020-02-29T00:00:00+00:00", 0},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00", 0},
      {"0000-01-01T00:00:00+23:59", "0000-01-01T00:00:00+23:59", 86340},
      {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59", -86340},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = DateTime::parse_rfc3339(c.text);
    // Fatal, because the lines below dereference `parsed`. It ends the whole test, so cases after
    // a failing one do not run.
    ASSERT_TRUE(parsed.has_value()) << describe(parsed.error());
    EXPECT_EQ(parsed->to_rfc3339(), c.written);
    EXPECT_EQ(parsed->offset_seconds(), c.offset_seconds);
    // What is written parses back to the same instant and offset.
    auto again = DateTime::parse_rfc3339(parsed->to_rfc3339());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *parsed);
    // `==` ignores the offset: 18:05+02:00 rewritten as 16:05+00:00 would pass the line above and
    // fail here.
    EXPECT_EQ(again->offset_seconds(), parsed->offset_seconds());
    EXPECT_EQ(again->to_rfc3339(), c.written);
  }
}

// The fields are the local ones, as written: the hour stays 18 although the instant is 16:05:12
// UTC.
TEST(DateTimeParse, KeepsTheFields) {
  auto t = DateTime::parse_rfc3339("2021-08-19T18:05:12.25+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->year(), 2021);
  EXPECT_EQ(t->month(), 8);
  EXPECT_EQ(t->day(), 19);
  EXPECT_EQ(t->hour(), 18);
  EXPECT_EQ(t->minute(), 5);
  EXPECT_EQ(t->second(), 12);
  EXPECT_EQ(t->nanosecond(), 250'000'000u);
  EXPECT_EQ(t->offset_seconds(), 7200);
}

struct InvalidCase {
  std::string text;
  ParseError error;
};

TEST(DateTimeParse, RejectsInvalidTextsWithTheFittingDescription) {
  // Where a text has two faults, the expected error shows which one wins:
  // `2021-02-30T00:00:00Zjunk` is TooLong, not Impossible. A text that stops early is TooShort,
  // but a wrong character at the same place is Invalid, as with `12.` and `12.Z`. The last text is
  // given its length, 21, because a plain literal would end at the NUL and leave a valid text of
  // 20 characters.
  const std::vector<InvalidCase> cases = {
      // Missing pieces.
      {"", ParseError::TooShort},
      {"2021", ParseError::TooShort},
      {"202", ParseError::TooShort},
      {"2021-08", ParseError::TooShort},
      {"2021-08-19", ParseError::TooShort},
      {"2021-08-19T", ParseError::TooShort},
      {"2021-08-19T18:05", ParseError::TooShort},
      {"2021-08-19T18:05:1", ParseError::TooShort},
      {"2021-08-19T18:05:12", ParseError::TooShort},
      {"2021-08-19T18:05:12.", ParseError::TooShort},
      {"2021-08-19T18:05:12+", ParseError::TooShort},
      {"2021-08-19T18:05:12+02", ParseError::TooShort},
      {"2021-08-19T18:05:12+02:", ParseError::TooShort},
      {"2021-08-19T18:05:12+02:0", ParseError::TooShort},
      // Unexpected characters.
      {"21-08-19T18:05:12Z", ParseError::Invalid},
      {"2021/08/19T18:05:12Z", ParseError::Invalid},
      {"2021-8-19T18:05:12Z", ParseError::Invalid},
      {"2021-08-19 18:05:12Z", ParseError::Invalid},
      {"2021-08-19X18:05:12Z", ParseError::Invalid},
      {"2021-08-19T18.05.12Z", ParseError::Invalid},
      {"2021-08-19T18:05:12.Z", ParseError::Invalid},
      {"2021-08-19T18:05:12,5Z", ParseError::Invalid},
      {"2021-08-19T18:05:12UTC", ParseError::Invalid},
      {"2021-08-19T18:05:12+0200", ParseError::Invalid},
      {"2021-08-19T18:05:12+2:00", ParseError::Invalid},
      {" 2021-08-19T18:05:12Z", ParseError::Invalid},
      {"+2021-08-19T18:05:12Z", ParseError::Invalid},
      {"\xEF\xBC\x92\x30\x32\x31-08-19T18:05:12Z", ParseError::Invalid},
      // Fields outside their range.
      {"2021-00-19T18:05:12Z", ParseError::OutOfRange},
      {"2021-13-19T18:05:12Z", ParseError::OutOfRange},
      {"2021-08-00T18:05:12Z", ParseError::OutOfRange},
      {"2021-08-32T18:05:12Z", ParseError::OutOfRange},
      {"2021-08-19T24:00:00Z", ParseError::OutOfRange},
      {"2021-08-19T18:60:12Z", ParseError::OutOfRange},
      {"2021-08-19T18:05:61Z", ParseError::OutOfRange},
      {"2021-08-19T18:05:12+24:00", ParseError::OutOfRange},
      {"2021-08-19T18:05:12-02:60", ParseError::OutOfRange},
      // Dates that cannot exist.
      {"2021-02-29T00:00:00Z", ParseError::Impossible},
      {"2021-02-30T00:00:00Z", ParseError::Impossible},
      {"1900-02-29T00:00:00Z", ParseError::Impossible},
      {"2021-04-31T00:00:00Z", ParseError::Impossible},
      {"2021-11-31T00:00:00+01:00", ParseError::Impossible},
      // Text left over.
      {"2021-08-19T18:05:12ZZ", ParseError::TooLong},
      {"2021-08-19T18:05:12Z ", ParseError::TooLong},
      {"2021-08-19T18:05:12+02:000", ParseError::TooLong},
      {"2021-08-19T18:05:12.5Zjunk", ParseError::TooLong},
      {"2021-02-30T00:00:00Zjunk", ParseError::TooLong},
      {std::string("2021-08-19T18:05:12Z\0", 21), ParseError::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = DateTime::parse_rfc3339(c.text);
    // The streamed text is evaluated only if the check fails, which is just when `parsed` has a
    // value to write.
    ASSERT_FALSE(parsed.has_value()) << parsed->to_rfc3339();
    EXPECT_EQ(parsed.error(), c.error) << describe(parsed.error());
  }
}

// NotEnough and BadFormat have no case in the rejection table, so this is the only test here that
// touches them.
TEST(DateTimeParse, DescribesEachFailureInTheUsersWords) {
  EXPECT_EQ(describe(ParseError::OutOfRange), "input is out of range");
  EXPECT_EQ(describe(ParseError::Impossible), "no possible date and time matching input");
  EXPECT_EQ(describe(ParseError::NotEnough), "input is not enough for unique date and time");
  EXPECT_EQ(describe(ParseError::Invalid), "input contains invalid characters");
  EXPECT_EQ(describe(ParseError::TooShort), "premature end of input");
  EXPECT_EQ(describe(ParseError::TooLong), "trailing input");
  EXPECT_EQ(describe(ParseError::BadFormat), "bad or unsupported format string");
}

// ASSERT_TRUE cannot be used in a function that returns a value. A bad text is therefore recorded
// as a failure and a default `DateTime` is returned, so the calling test goes on.
DateTime at(std::string_view text) {
  auto parsed = DateTime::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(DateTime{});
}

TEST(DateTimeOrder, ComparesTheInstantOnly) {
  // The same instant in three offsets.
  EXPECT_EQ(at("2021-08-19T18:05:12.25+02:00"), at("2021-08-19T16:05:12.25Z"));
  // 11:35:12.25 at -04:30 is 11:35 + 4:30 = 16:05 UTC, the same instant as above.
  EXPECT_EQ(at("2021-08-19T18:05:12.25+02:00"), at("2021-08-19T11:35:12.25-04:30"));
  // Taking off the offset can change the date: 00:30 at +01:00 is 23:30 UTC of the day before.
  EXPECT_EQ(at("2021-08-20T00:30:00+01:00"), at("2021-08-19T23:30:00Z"));
  // Local order is not instant order.
  EXPECT_LT(at("2021-08-19T18:00:00+02:00"), at("2021-08-19T17:00:00Z"));
  EXPECT_LT(at("2021-08-19T18:05:12.000000001Z"), at("2021-08-19T18:05:12.000000002Z"));
  EXPECT_LT(at("1999-12-31T23:59:59Z"), at("2000-01-01T00:00:00Z"));
  EXPECT_LT(at("0000-03-01T00:00:00Z"), at("1970-01-01T00:00:00Z"));
  // A leap second lies between its minute's 59th second and the next minute.
  EXPECT_LT(at("2016-12-31T23:59:59.999999999Z"), at("2016-12-31T23:59:60Z"));
  // Seconds are compared before nanoseconds: 1483228799 comes before 1483228800, although the leap
  // second's nanosecond part is the larger one.
  EXPECT_LT(at("2016-12-31T23:59:60.999999999Z"), at("2017-01-01T00:00:00Z"));
  // With an offset, the leap second falls in another local minute than 23:59 and must still be
  // accepted there.
  EXPECT_EQ(at("2017-01-01T00:59:60+01:00"), at("2016-12-31T23:59:60Z"));
}

TEST(DateTimeOrder, CountsSecondsFromTheUnixEpoch) {
  // The outer parentheses are needed: without them the comma inside the braces would split the
  // macro's arguments.
  EXPECT_EQ(at("1970-01-01T00:00:00Z").instant(), (DateTime::Instant{0, 0}));
  EXPECT_EQ(at("2021-08-19T18:05:12.25+02:00").instant(),
            (DateTime::Instant{1629389112, 250'000'000}));
  // Before the epoch the seconds round down and the nanoseconds still count forward: -0.5 s is -1
  // s plus 500'000'000 ns.
  EXPECT_EQ(at("1969-12-31T23:59:59.5Z").instant(), (DateTime::Instant{-1, 500'000'000}));
  // Second 60 has no count of its own. It keeps that of second 59, and the nanoseconds run on past
  // a full second: 1'000'000'000 + 500'000'000.
  EXPECT_EQ(at("2016-12-31T23:59:60.5Z").instant(), (DateTime::Instant{1483228799, 1'500'000'000}));
  EXPECT_EQ(at("0000-01-01T00:00:00Z").instant().seconds, -62167219200);
}

}  // namespace
}  // namespace velmora::support
