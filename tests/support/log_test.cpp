/*
 * Drives the process-wide log through `record` and `note` and compares what its writer receives
 * with exact text. `open_here` installs a writer that appends to `written_` and counts its calls.
 * Tests that record before opening exercise the text held until a writer exists. The fixture
 * closes the log around each test, so no writer or half-finished line carries over.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::support::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The log as a writer receives it, with every timestamp replaced by "@".
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { close(); }
  // The writer captures `this`, so it must not outlive the fixture.
  void TearDown() override { close(); }

  void open_here() {
    open([this](std::string_view text) {
      written_ += text;
      ++calls_;
    });
  }

  std::string unstamped() const {
    // The pattern takes in the space after the stamp, so "@" stands directly against the line's
    // text.
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    return std::regex_replace(written_, stamp, "@");
  }

  std::string written_;
  int calls_ = 0;
};

TEST(LogTimestamp, IsUtcRfc3339WithMillisecondsRoundedDown) {
  struct Case {
    long long milliseconds;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "1970-01-01T00:00:00.000Z"}, Case{1797465599123, "2026-12-16T23:59:59.123Z"},
        Case{1709210096007, "2024-02-29T12:34:56.007Z"}}) {
    const system_clock::time_point time{milliseconds(c.milliseconds)};
    EXPECT_EQ(timestamp(time), c.text) << c.milliseconds;
    // A fraction of a millisecond more does not round up.
    EXPECT_EQ(timestamp(time + std::chrono::microseconds(999)), c.text) << c.milliseconds;
  }
}

TEST_F(LogTest, StampsEachLineWhereItBegins) {
  open_here();
  record("first\nsecond ");
  // The previous record left its line open, so this text continues it without a second stamp.
  record("goes on\n");
  record("\n");
  record("");
  record("a\nb\nc\n");
  EXPECT_EQ(unstamped(), "@first\n@second goes on\n@\n@a\n@b\n@c\n");
  // One write per record that had text.
  EXPECT_EQ(calls_, 4);
}

TEST_F(LogTest, StampsWithTheTimeOfWriting) {
  const std::string before = timestamp(system_clock::now());
  open_here();
  record("line\n");
  const std::string after = timestamp(system_clock::now());
  const std::string stamp = written_.substr(0, before.size());
  // Stamps have a fixed width and run from year to millisecond, so comparing them as strings
  // compares times.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(written_.substr(before.size()), " line\n");
}

TEST_F(LogTest, KeepsWhatCameBeforeTheLogOpenedWithinItsLimit) {
  record("early one\nearly ");
  const std::string early_stamp = timestamp(system_clock::now());
  open_here();
  EXPECT_EQ(unstamped(), "@early one\n@early ");
  EXPECT_EQ(calls_, 1);
  record("two\n");
  EXPECT_EQ(unstamped(), "@early one\n@early two\n");
  // `early_stamp` was taken after the record but before opening, so a stamp made at opening could
  // come out later and fail here.
  EXPECT_LE(written_.substr(0, early_stamp.size()), early_stamp);

  // Beyond the limit, early text is dropped rather than held without end.
  close();
  written_.clear();
  const std::string line(1000, 'x');
  for (std::size_t kept = 0; kept < 2 * kEarlyTextLimit; kept += line.size()) record(line + "\n");
  open_here();
  EXPECT_LE(written_.size(), kEarlyTextLimit);
  // A full line takes 1000 characters, a 25-character stamp with its space, and a newline: 1026 in
  // all. The slack of two lines of 1030 lets whole lines be dropped at the limit.
  EXPECT_GT(written_.size(), kEarlyTextLimit - 2 * (line.size() + 30));
}

TEST_F(LogTest, ANoteStandsOnALineOfItsOwn) {
  open_here();
  record("half a line");
  note("detail(1, \"x\")");
  record("next\n");
  note("another");
  EXPECT_EQ(unstamped(), "@half a line\n@detail(1, \"x\")\n@next\n@another\n");
}

// Text from outside (a tag, a server's message) can neither begin a forged line nor drive a
// terminal: every control character is escaped; a record's own line breaks stay, a note's do not.
TEST_F(LogTest, ControlCharactersAreEscaped) {
  open_here();
  record("first\nsecond\n");
  // The NUL is added as a `std::string` because one inside the literal would end it early. The
  // bytes C2 9B are one code point, U+009B, and so give one escape.
  record("esc \x1b[2J cr \r tab \t nul " + std::string(1, '\0') + " del \x7f c1 \xc2\x9b end\n");
  record("kept: \xc2\xa0 \xc3\xa9\n");
  note("Package fetched from 1.0\nKey list: serial 9\x1b]0;x\x07");
  EXPECT_EQ(unstamped(),
            "@first\n@second\n"
            "@esc \\u{1b}[2J cr \\r tab \\t nul \\0 del \\u{7f} c1 \\u{9b} end\n"
            "@kept: \xc2\xa0 \xc3\xa9\n"
            "@Package fetched from 1.0\\nKey list: serial 9\\u{1b}]0;x\\u{7}\n");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  open_here();
  // `written_` and `calls_` have no lock, so this relies on the log calling its writer from one
  // thread at a time.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        record("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = unstamped();
  int lines = 0;
  static const std::regex whole(R"(@thread \d line \d+)");
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_TRUE(std::regex_match(text.substr(at, end - at), whole)) << text.substr(at, end - at);
    ++lines;
  }
  // Four threads write 500 lines each, so a lost or split line changes the count or fails the
  // match.
  EXPECT_EQ(lines, 2000);
}

}  // namespace
}  // namespace velmora::support::log
