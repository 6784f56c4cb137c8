#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::support {

/// Why a text is not an RFC 3339 date-time. `describe` gives the text that users see.
enum class ParseError {
  OutOfRange,  // "input is out of range"
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
  BadFormat,   // "bad or unsupported format string"
};

/// The user-facing description of a parse failure.
std::string_view describe(ParseError error);
/// The enumerator's name, for detailed error forms ("OutOfRange", ...).
std::string_view name_of(ParseError error);

/// A date and time of day to the nanosecond with a fixed offset from UTC. Ordered and compared by
/// the instant it denotes; the offset takes no part in comparisons.
class DateTime {
 public:
  /// Parses RFC 3339: "YYYY-MM-DD", "T" or "t", "hh:mm:ss", an optional fraction of any length,
  /// then "Z", "z" or "+hh:mm"/"-hh:mm". A second of 60 (leap second) is accepted.
  static std::expected<DateTime, ParseError> parse_rfc3339(std::string_view text);

  /// RFC 3339 with a numeric offset ("+00:00" for UTC), seconds always present, and a fraction
  /// only when non-zero, with 3, 6 or 9 digits, whichever is the shortest exact one.
  std::string to_rfc3339() const;

  /// The instant: whole seconds since 1970-01-01T00:00:00Z and nanoseconds into that second. A
  /// leap second counts as the 59th second with nanoseconds from 1'000'000'000 on.
  struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
  };
  Instant instant() const;

  int year() const { return year_; }
  int month() const { return month_; }
  int day() const { return day_; }
  int hour() const { return hour_; }
  int minute() const { return minute_; }
  int second() const { return second_; }
  std::uint32_t nanosecond() const { return nanosecond_; }
  int offset_seconds() const { return offset_seconds_; }

  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.instant() == b.instant();
  }
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    return a.instant() <=> b.instant();
  }

 private:
  int year_ = 1970;
  int month_ = 1;
  int day_ = 1;
  int hour_ = 0;
  int minute_ = 0;
  int second_ = 0;
  std::uint32_t nanosecond_ = 0;
  int offset_seconds_ = 0;
};

}  // namespace velmora::support
