#pragma once

// How long and how slowly an answer may come, and how large a small file may be: what keeps a
// server that sends without end, drips its answer or never answers from holding the updater.

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::logic::http {

/// What one request may take beyond the client's own limits: none by default.
struct Bounds {
  /// The whole answer, head and body, must have arrived this long after the request started;
  /// past it the transfer ends, as a stall does.
  std::optional<std::chrono::milliseconds> deadline;
  /// At least `floor_bytes` must arrive in every `floor_window` (counted as they come over the
  /// connection, the time that the reader keeps the transfer paused aside); a transfer slower than
  /// that ends, as a stall does (a server that drips its answer is a stalled one). 0: no floor.
  std::uint64_t floor_bytes = 0;
  std::chrono::milliseconds floor_window{0};
};

/// Every small file (the version list, a signature, the key list and its signature, an index)
/// must have arrived whole within this long of its request, each try. On a line of 32 kbit/s the
/// largest signature or key list takes about 16 s; the version list of a studio is far smaller
/// than its limit.
inline constexpr std::chrono::seconds kSmallFileDeadline{30};
inline constexpr Bounds kSmallFileBounds{
    .deadline = kSmallFileDeadline, .floor_bytes = 0, .floor_window = {}};

/// The largest version list read, counted on the decoded bytes: some 10,000 releases.
inline constexpr std::uint64_t kLargestVersionList = std::uint64_t{1} << 20;

/// A package download must receive at least this much in every window of `kPackageFloorWindow`
/// (1 KiB/s on average): a 2 GiB package over a line of that rate still finishes (in about 24
/// days; at 1 Mbit/s in under 5 hours), while a server that drips its answer is a stalled one
/// after one window, tried again and then left for the next mirror.
inline constexpr std::uint64_t kPackageFloorBytes = std::uint64_t{30} << 10;
inline constexpr std::chrono::seconds kPackageFloorWindow{30};
inline constexpr Bounds kPackageBounds{.deadline = std::nullopt,
                                       .floor_bytes = kPackageFloorBytes,
                                       .floor_window = kPackageFloorWindow};

}  // namespace velmora::logic::http
