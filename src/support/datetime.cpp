/*
 * Turns RFC 3339 text into a date-time and back, and reduces a date-time to a point in UTC.
 * Parsing moves a Scanner over the text from left to right, stops at the first piece that fails,
 * and checks the day against its month only once everything has been read. The fields and the
 * offset stay as written. instant() takes the offset out, and the class's comparisons rest on it,
 * so two different texts can be equal.
 */
#include "support/datetime.h"

#include <cstdio>
#include <optional>

namespace velmora::support {

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::OutOfRange:
      return "input is out of range";
    case ParseError::Impossible:
      return "no possible date and time matching input";
    case ParseError::NotEnough:
      return "input is not enough for unique date and time";
    case ParseError::Invalid:
      return "input contains invalid characters";
    case ParseError::TooShort:
      return "premature end of input";
    case ParseError::TooLong:
      return "trailing input";
    case ParseError::BadFormat:
      return "bad or unsupported format string";
  }
  // The switch has no default, which lets a compiler warn about an enumerator without a text. Only
  // a value outside the enumeration gets here.
  return "bad or unsupported format string";
}

std::string_view name_of(ParseError error) {
  switch (error) {
    case ParseError::OutOfRange:
      return "OutOfRange";
    case ParseError::Impossible:
      return "Impossible";
    case ParseError::NotEnough:
      return "NotEnough";
    case ParseError::Invalid:
      return "Invalid";
    case ParseError::TooShort:
      return "TooShort";
    case ParseError::TooLong:
      return "TooLong";
    case ParseError::BadFormat:
      return "BadFormat";
  }
  return "BadFormat";
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// 2000 is a leap year through the last test; 1900 fails it and is not.
bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table; the parser checks that range before it calls
// this.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no later month.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so 399 is taken off first to round down. January of year 0
  // has y = -1, which gives era -1 and year 399 within it, not era 0 and year -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0 for
  // March, 31 for April, 61 for May, 306 for January.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself, era 4 and day 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// A left-to-right reader of the text. Each step consumes its piece or tells what is wrong with
// the text at that point: nothing left (TooShort), an unexpected character (Invalid) or a field
// outside its range (OutOfRange).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool at_end() const { return rest_.empty(); }
  // Needs text left: front() of an empty view is undefined, so at_end() is asked first.
  char peek() const { return rest_.front(); }
  void skip() { rest_.remove_prefix(1); }

  // Exactly `width` decimal digits whose value lies in [lo, hi].
  std::optional<ParseError> field(int& out, size_t width, int lo, int hi) {
    // Length is tested before content, so "20x" as a four-digit year is TooShort, not Invalid.
    if (rest_.size() < width) return ParseError::TooShort;
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!is_digit(rest_[i])) return ParseError::Invalid;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    if (value < lo || value > hi) return ParseError::OutOfRange;
    out = value;
    return std::nullopt;
  }

  // One character out of `accepted`.
  std::optional<ParseError> literal(std::string_view accepted) {
    if (rest_.empty()) return ParseError::TooShort;
    if (accepted.find(rest_.front()) == std::string_view::npos) return ParseError::Invalid;
    rest_.remove_prefix(1);
    return std::nullopt;
  }

  // The digits after ".": at least one; those past the ninth are below a nanosecond and dropped.
  std::optional<ParseError> fraction(std::uint32_t& out) {
    if (rest_.empty()) return ParseError::TooShort;
    if (!is_digit(rest_.front())) return ParseError::Invalid;
    std::uint32_t nanos = 0;
    int digits = 0;
    // Digits past the ninth are still consumed, or the offset would be looked for in the middle of
    // the fraction. Nine digits at most also keep `nanos` within 32 bits.
    for (; !rest_.empty() && is_digit(rest_.front()); rest_.remove_prefix(1)) {
      if (digits < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(rest_.front() - '0');
        ++digits;
      }
    }
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and multiplied by ten eight
    // times, giving 500'000'000.
    for (; digits < 9; ++digits) nanos *= 10;
    out = nanos;
    return std::nullopt;
  }

  // "Z", "z", or a sign, hours (00-23), ":" and minutes (00-59).
  std::optional<ParseError> offset(int& out) {
    if (rest_.empty()) return ParseError::TooShort;
    const char c = rest_.front();
    if (c == 'Z' || c == 'z') {
      rest_.remove_prefix(1);
      out = 0;
      return std::nullopt;
    }
    if (c != '+' && c != '-') return ParseError::Invalid;
    rest_.remove_prefix(1);
    int hours = 0;
    int minutes = 0;
    if (auto e = field(hours, 2, 0, 23)) return e;
    if (auto e = literal(":")) return e;
    if (auto e = field(minutes, 2, 0, 59)) return e;
    // The sign covers hours and minutes together: "-05:30" is -(18000 + 1800) = -19800 seconds.
    out = (c == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return std::nullopt;
  }

 private:
  std::string_view rest_;
};

}  // namespace

std::expected<DateTime, ParseError> DateTime::parse_rfc3339(std::string_view text) {
  Scanner in(text);
  DateTime t;
  // An optional that holds an error counts as true, so || ends the chain there and `failure` keeps
  // that error.
  std::optional<ParseError> failure;
  // Each piece in turn; the first one that fails decides the description.
  (failure = in.field(t.year_, 4, 0, 9999)) || (failure = in.literal("-")) ||
      (failure = in.field(t.month_, 2, 1, 12)) || (failure = in.literal("-")) ||
      (failure = in.field(t.day_, 2, 1, 31)) || (failure = in.literal("Tt")) ||
      (failure = in.field(t.hour_, 2, 0, 23)) || (failure = in.literal(":")) ||
      (failure = in.field(t.minute_, 2, 0, 59)) || (failure = in.literal(":")) ||
      (failure = in.field(t.second_, 2, 0, 60));
  // The fraction may be left out. If the text ends here, offset() reports TooShort, as an offset
  // is required.
  if (!failure && !in.at_end() && in.peek() == '.') {
    in.skip();
    failure = in.fraction(t.nanosecond_);
  }
  if (!failure) failure = in.offset(t.offset_seconds_);
  if (failure) return std::unexpected(*failure);
  if (!in.at_end()) return std::unexpected(ParseError::TooLong);
  // The day was only held to 1-31 so far, so 2023-02-29 gets this far and fails here. Year and
  // month must already be in range for the lookup.
  if (t.day_ > days_in_month(t.year_, t.month_)) return std::unexpected(ParseError::Impossible);
  return t;
}

std::string DateTime::to_rfc3339() const {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year_, month_, day_,
                        hour_, minute_, second_);
  std::string out(buf, static_cast<size_t>(n));
  if (nanosecond_ != 0) {
    // Tries the coarsest unit first: 500'000'000 becomes ".500", 250'000 becomes ".000250" and
    // 1'500 becomes ".000001500".
    if (nanosecond_ % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", static_cast<unsigned>(nanosecond_ / 1'000'000));
    } else if (nanosecond_ % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", static_cast<unsigned>(nanosecond_ / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(nanosecond_));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  // The sign is printed apart, since dividing a negative offset would give each part its own
  // minus. For -19800 the parts are 5 and 330 % 60 = 30, hence "-05:30".
  const int magnitude = offset_seconds_ < 0 ? -offset_seconds_ : offset_seconds_;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds_ < 0 ? '-' : '+',
                    magnitude / 3600, magnitude / 60 % 60);
  out.append(buf, static_cast<size_t>(n));
  return out;
}

DateTime::Instant DateTime::instant() const {
  // A leap second (60) counts as second 59 with the nanoseconds running past one second.
  const bool leap = second_ == 60;
  // Computed in 64 bits, as the seconds of years up to 9999 do not fit in 32.
  const std::int64_t local = days_from_civil(year_, month_, day_) * 86'400 +
                             std::int64_t{hour_} * 3'600 + std::int64_t{minute_} * 60 +
                             (leap ? 59 : second_);
  // 23:59:60.5 becomes second 59 with 1'500'000'000 nanoseconds, which sorts after 23:59:59.999
  // and before the next midnight; counted as second 60 it would fall into the next day. The
  // largest value, 1'999'999'999, fits in 32 bits.
  return Instant{local - offset_seconds_, nanosecond_ + (leap ? 1'000'000'000u : 0u)};
}

}  // namespace velmora::support
