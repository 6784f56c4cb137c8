#pragma once

// Reading one version of a body in byte ranges (Range and If-Range): the rule that a 206 answer
// must meet, shared by the download that continues a partial body and by `RangeReader`, which
// reads single ranges of a package.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/client.h"

namespace velmora::logic::http {

/// A range asked for: bytes `first` to `last` of the body of `length` bytes that `validator`
/// names (empty: any body of that length, for a body verified once whole).
struct RangeAsk {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length = 0;
  std::string validator;
};

/// The request headers of `ask`: `Range` from its first byte to its last (to the end with
/// `to_end`), and `If-Range` with its validator when it has one.
std::vector<std::string> range_headers(const RangeAsk& ask, bool to_end = false);

/// How an answer of 206 stands to the range asked for.
enum class RangeMatch {
  /// Exactly the bytes asked for, of the same body.
  Same,
  /// No valid Content-Range.
  NoRange,
  /// Another body: another whole length or another validator.
  OtherBody,
  /// Other bytes of the same body.
  OtherRange,
};
RangeMatch match_range(const Response& response, const RangeAsk& ask);

/// One version of a body on the server, read in ranges that must all come from it: the first
/// request asks for its end and learns its length and validator; every later answer must be a
/// 206 of exactly the range asked, under that validator. Failures are told as reasons in plain
/// words.
class RangeReader {
 public:
  /// Takes the next bytes in order; false stops the read (a failure with no reason).
  using Take = std::function<bool(std::span<const std::uint8_t>)>;

  RangeReader(Client& client, std::string url) : client_(client), url_(std::move(url)) {}

  /// The last `length` bytes, or all when there are fewer.
  asio::awaitable<std::expected<void, std::string>> fetch_end(std::uint64_t length,
                                                              const Take& take);
  /// `length` bytes from `first`, after `fetch_end`.
  asio::awaitable<std::expected<void, std::string>> fetch(std::uint64_t first, std::uint64_t length,
                                                          const Take& take);

  /// The most requests that `fetch_together` has under way at once: a server sees no more
  /// connections than this from one update.
  static constexpr std::size_t kMostAtOnce = 6;

  /// A range to fetch: `length` bytes from `first`.
  struct Span {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
  };
  /// Fetches every range of `spans` (at most `kMostAtOnce`), all at once, after `fetch_end`: their
  /// bytes in order, or the reason of the first that failed.
  asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, std::string>>
  fetch_together(std::span<const Span> spans);

  /// What the first answers told of the link: the time from a request to its answer's head, and
  /// the bytes per second of the largest body read so far (none until one of 64 KiB was read).
  std::chrono::nanoseconds round_trip() const { return round_trip_; }
  std::optional<double> bytes_per_second() const { return bytes_per_second_; }

  /// The body's whole length and validator, as the first answer told them.
  std::uint64_t size() const { return size_; }
  const std::string& validator() const { return validator_; }
  /// The bytes of bodies read so far, and the requests sent.
  std::uint64_t fetched() const { return fetched_; }
  std::uint64_t requests() const { return requests_; }
  /// The requests, or sets of requests sent at once, that waited for the one before: the round
  /// trips that the link's latency costs.
  std::uint64_t round_trips() const { return round_trips_; }

 private:
  asio::awaitable<std::expected<void, std::string>> read(std::optional<std::uint64_t> first,
                                                         std::uint64_t length, const Take& take);

  Client& client_;
  std::string url_;
  std::chrono::nanoseconds round_trip_{0};
  std::optional<double> bytes_per_second_;
  std::uint64_t largest_timed_ = 0;
  std::uint64_t size_ = 0;
  std::string validator_;
  std::uint64_t fetched_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t round_trips_ = 0;
};

}  // namespace velmora::logic::http
