#include "transport/range.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "transport/download.h"

namespace velmora::logic::http {

namespace {

// Read in pieces of this size.
constexpr std::size_t kPiece = std::size_t{64} << 10;
// A body at least this long tells the link's rate.
constexpr std::uint64_t kTimedBody = std::uint64_t{64} << 10;

using Clock = std::chrono::steady_clock;

std::unexpected<std::string> failed(std::string reason) {
  return std::unexpected(std::move(reason));
}

}  // namespace

std::vector<std::string> range_headers(const RangeAsk& ask, bool to_end) {
  std::string range = "Range: bytes=" + std::to_string(ask.first) + "-";
  if (!to_end) range += std::to_string(ask.last);
  if (ask.validator.empty()) return {std::move(range)};
  return {std::move(range), "If-Range: " + ask.validator};
}

RangeMatch match_range(const Response& response, const RangeAsk& ask) {
  const auto range = detail::parse_content_range(response.header("Content-Range").value_or(""));
  if (!range || !range->length) return RangeMatch::NoRange;
  if (*range->length != ask.length ||
      (!ask.validator.empty() && detail::validator_of(response) != ask.validator)) {
    return RangeMatch::OtherBody;
  }
  if (range->first != ask.first || range->last != ask.last) return RangeMatch::OtherRange;
  return RangeMatch::Same;
}

asio::awaitable<std::expected<void, std::string>> RangeReader::fetch_end(std::uint64_t length,
                                                                         const Take& take) {
  ++round_trips_;
  co_return co_await read(std::nullopt, length, take);
}

asio::awaitable<std::expected<void, std::string>> RangeReader::fetch(std::uint64_t first,
                                                                     std::uint64_t length,
                                                                     const Take& take) {
  ++round_trips_;
  co_return co_await read(first, length, take);
}

asio::awaitable<std::expected<void, std::string>> RangeReader::read(
    std::optional<std::uint64_t> first, std::uint64_t length, const Take& take) {
  const RangeAsk ask{.first = first.value_or(0),
                     .last = first.value_or(0) + length - 1,
                     .length = size_,
                     .validator = validator_};
  const std::vector<std::string> headers =
      first ? range_headers(ask)
            : std::vector<std::string>{"Range: bytes=-" + std::to_string(length)};
  ++requests_;
  const Clock::time_point asked = Clock::now();
  auto response = co_await client_.get(url_, headers);
  const Clock::time_point answered = Clock::now();
  if (round_trip_ == std::chrono::nanoseconds{0}) round_trip_ = answered - asked;
  if (!response) co_return failed("a range request failed: " + response.error().description);
  if (response->status() != 206) {
    co_return failed("the server answered a range request with status " +
                     std::to_string(response->status()));
  }
  const auto range = detail::parse_content_range(response->header("Content-Range").value_or(""));
  if (!range || !range->length) co_return failed("the server sent no valid Content-Range");
  if (!first) {
    size_ = *range->length;
    validator_ = detail::validator_of(*response);
    if (validator_.empty()) co_return failed("the server names no ETag or Last-Modified date");
    if (range->last != size_ - 1 || range->first != size_ - std::min(length, size_)) {
      co_return failed("the server sent another range than the end asked for");
    }
  } else if (const RangeMatch match = match_range(*response, ask); match == RangeMatch::OtherBody) {
    co_return failed("the package changed on the server");
  } else if (match != RangeMatch::Same) {
    co_return failed("the server sent another range than the one asked for");
  }
  const std::uint64_t expected = range->last - range->first + 1;
  if (auto declared = response->content_length(); declared && *declared != expected) {
    co_return failed("the server declared another length than its range");
  }
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(expected, kPiece)));
  std::uint64_t got = 0;
  for (;;) {
    auto count = co_await response->read(buffer);
    if (!count) co_return failed("a range could not be read: " + count.error().message());
    if (*count == 0) break;
    if (*count > expected - got) co_return failed("the server sent more than the range");
    got += *count;
    fetched_ += *count;
    if (!take(std::span(buffer.data(), *count))) co_return failed("");
  }
  if (got != expected) co_return failed("the server sent less than the range");
  if (got >= kTimedBody && got > largest_timed_) {
    const std::chrono::duration<double> took = Clock::now() - answered;
    if (took.count() > 0) {
      largest_timed_ = got;
      bytes_per_second_ = static_cast<double>(got) / took.count();
    }
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, std::string>>
RangeReader::fetch_together(std::span<const Span> spans) {
  // On a strand of their own, so that the requests under way never run at the same time as each
  // other; this task waits for the last of them.
  ++round_trips_;
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::vector<std::vector<std::uint8_t>> bodies(spans.size());
  std::vector<std::expected<void, std::string>> outcomes(spans.size());
  const auto all = [&]() -> asio::awaitable<void> {
    asio::steady_timer all_done(strand, Clock::time_point::max());
    std::size_t left = spans.size();
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto one = [&, i]() -> asio::awaitable<void> {
        try {
          bodies[i].reserve(static_cast<std::size_t>(spans[i].length));
          const Take keep = [&bodies, i](std::span<const std::uint8_t> bytes) {
            bodies[i].insert(bodies[i].end(), bytes.begin(), bytes.end());
            return true;
          };
          outcomes[i] = co_await read(spans[i].first, spans[i].length, keep);
        } catch (const std::exception& e) {
          outcomes[i] = failed(std::string("a range could not be fetched: ") + e.what());
        }
        if (--left == 0) all_done.cancel();
      };
      asio::co_spawn(strand, one, asio::detached);
    }
    while (left > 0) {
      asio::error_code ignored;
      co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  };
  co_await asio::co_spawn(strand, all, asio::use_awaitable);
  for (auto& outcome : outcomes) {
    if (!outcome) co_return failed(std::move(outcome.error()));
  }
  co_return bodies;
}

}  // namespace velmora::logic::http
