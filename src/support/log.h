#pragma once

// The run's record for support: everything the program writes to standard output and standard
// error, each line behind the time it was written, copied to a log file. The Windows program has
// no console, so its lines would otherwise go nowhere. Control characters reach the log escaped
// (\t, \r, \0, \u{1b}, the C1 ones of UTF-8 as \u{9b}): text from outside, such as a tag or a
// server's message, can neither forge a line of its own nor drive a terminal showing the log.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::support::log {

/// Receives the stamped text, in the order it was written; its failures are its own to ignore.
using Writer = std::function<void(std::string_view text)>;

/// How much stamped text is kept while no log is open; what comes beyond it is dropped.
inline constexpr std::size_t kEarlyTextLimit = std::size_t{64} << 10;

/// Copies `text`, as written to standard output or standard error, to the log. Each line that
/// begins in `text` gets the current time (`timestamp`) and a space before it; a line that a
/// previous call left open goes on without one. Until `open` the stamped text is kept in memory
/// (up to `kEarlyTextLimit`). Safe from any thread; never fails.
void record(std::string_view text);

/// Writes `line` and a line break to the log alone (on a line of its own, stamped), never to
/// standard output or error: what only support needs, such as an error's detailed form. A line
/// break inside `line` is escaped (\n) like any other control character.
void note(std::string_view line);

/// Starts the log: `writer` receives at once the text kept so far, then every later record as one
/// call each. A later call replaces the writer (without repeating the early text).
void open(Writer writer);

/// Ends the log: the writer is dropped, nothing kept so far is written, and later text is kept
/// again as before `open`.
void close();

/// `time` in UTC as RFC 3339 with milliseconds (rounded down) and "Z": "2026-12-16T23:59:59.123Z".
std::string timestamp(std::chrono::system_clock::time_point time);

}  // namespace velmora::support::log
