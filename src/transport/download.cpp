#include "transport/download.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/executor.h"
#include "support/platform_word.h"
#include "transport/range.h"

namespace velmora::logic::http {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One attempt's outcome: done, or a failure that may or may not pass on another try.
struct Failure {
  Error error;
  bool transient = false;
};

// A body longer than a sink's `limit`.
std::unexpected<Error> over(std::uint64_t limit) {
  return std::unexpected(Error{
      error::RefusedBody{.reason = "the body is longer than " + std::to_string(limit) + " bytes",
                         .kind = support::ErrorCategory::Refused,
                         .url = {},
                         .status = 0}});
}

// The end of an attempt that the sink or the watch stopped, with their failure: not tried again.
std::unexpected<Failure> ended(Taken& taken) {
  return std::unexpected(Failure{std::move(taken.error())});
}

// The state of one download across its attempts.
struct Run {
  Client& client;
  const std::string& url;
  Sink& sink;
  const DownloadWatch& watch;
  std::vector<std::uint8_t> chunk;
  std::uint64_t reserve = 0;  // the total shown while the whole length is not known
  std::optional<std::uint64_t> whole;
  bool held_elsewhere = false;  // until a body has started
  Bounds bounds;

  // Starts the body at `offset` under `validator`; the sink's start on the blocking pool.
  asio::awaitable<Taken> start(std::uint64_t offset, std::string validator) {
    if (offset == 0 && sink.held() > 0 && watch.restart) watch.restart();
    if (offset == 0) reserve = 0;
    if (whole) reserve = std::max(reserve, *whole);
    held_elsewhere = false;
    co_return co_await core::run_blocking(
        [this, offset, &validator] { return sink.start(offset, validator, whole); });
  }

  // The next piece of the body into the sink; what it holds put out on the blocking pool once
  // it is full.
  asio::awaitable<Taken> write(std::span<const std::uint8_t> piece) {
    if (auto taken = sink.write(piece); !taken || !sink.full()) co_return taken;
    co_return co_await core::run_blocking([this] { return sink.put_out(); });
  }

  void report(std::uint64_t held) {
    std::uint64_t total = 0;
    if (whole && held <= *whole) {
      total = *whole;
    } else {
      if (held > reserve) reserve = std::max({reserve * 2, held, std::uint64_t{8}});
      total = reserve;
    }
    if (watch.progress) watch.progress(Progress{.downloaded = held, .total = total});
  }

  asio::awaitable<std::expected<void, Failure>> attempt() {
    for (;;) {
      const std::uint64_t held = sink.held();
      const std::optional<std::uint64_t> held_length = held > 0 ? sink.length() : std::nullopt;
      const bool resumable = held > 0 && held_length && held < *held_length;
      const std::string held_validator = resumable ? sink.validator() : std::string();
      // Only the rest of the very body whose beginning is held continues it; bytes from another
      // server are continued by their whole length alone (the body is verified once whole).
      std::optional<RangeAsk> rest;
      if (resumable && (!held_validator.empty() || held_elsewhere)) {
        rest = RangeAsk{.first = held,
                        .last = *held_length - 1,
                        .length = *held_length,
                        .validator = held_elsewhere ? std::string() : held_validator};
      }
      const std::vector<std::string> headers =
          rest ? range_headers(*rest, true) : std::vector<std::string>{};
      auto response = co_await client.get(url, headers, bounds);
      if (!response) {
        co_return std::unexpected(
            Failure{Error{error::GetRequest{url, response.error().description}},
                    response.error().transient});
      }
      const long status = response->status();
      const std::string validator = detail::validator_of(*response);
      std::uint64_t offset = 0;
      whole = response->content_length();
      if (rest && status == 416) {
        // The held bytes are not a beginning of this body: start over.
        whole.reset();
        if (auto started = co_await start(0, {}); !started) co_return ended(started);
        continue;
      }
      if (rest && status == 206) {
        if (match_range(*response, *rest) != RangeMatch::Same) {
          whole.reset();
          if (auto started = co_await start(0, {}); !started) co_return ended(started);
          continue;
        }
        offset = held;
        whole = rest->length;
      }
      if (watch.head) {
        if (auto seen = watch.head(status, whole); !seen) co_return ended(seen);
      }
      if (auto started = co_await start(offset, validator); !started) co_return ended(started);
      if (offset > 0) report(offset);

      std::uint64_t position = offset;
      for (;;) {
        auto count = co_await response->read(chunk);
        if (!count) {
          const bool transient = count.error().kind() == platform::ErrorKind::ConnectionReset;
          co_return std::unexpected(Failure{Error{error::ReadBody{count.error()}}, transient});
        }
        if (*count == 0) {
          // The rest of a body cut short before the end its Content-Range names: as a broken
          // connection. (A whole body's length is libcurl's to check: it may be encoded.)
          if (offset > 0 && whole && position < *whole) {
            co_return std::unexpected(Failure{
                Error{error::ReadBody{platform::IoError::custom(
                    platform::ErrorKind::ConnectionReset, "the body ended after " +
                                                              std::to_string(position) + " of " +
                                                              std::to_string(*whole) + " bytes")}},
                true});
          }
          co_return std::expected<void, Failure>{};
        }
        const std::span<const std::uint8_t> piece(chunk.data(), *count);
        if (watch.chunk) {
          if (auto seen = watch.chunk(piece); !seen) co_return ended(seen);
        }
        if (auto taken = co_await write(piece); !taken) co_return ended(taken);
        position += *count;
        report(position);
      }
    }
  }
};

}  // namespace

std::vector<std::string> split_bases(std::string_view text) {
  std::vector<std::string> bases;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view part = text.substr(0, space);
    if (!part.empty()) bases.emplace_back(part);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return bases;
}

std::string tag_url(std::string_view base, std::string_view tag) {
  std::string url(base);
  url += tag;
  url += "/velmora-";
  url += support::kPlatformWord;
  url += ".zip";
  return url;
}

bool may_pass_elsewhere(long status) {
  return status == 404 || (status >= 500 && status <= 599);
}

Error answered_with(const std::string& url, long status) {
  return Error{error::GetRequest{
      url, "the server answered with HTTP status " + std::to_string(status), status}};
}

bool sendable_validator(std::string_view validator) {
  return !validator.empty() && std::ranges::none_of(validator, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

Taken MemorySink::start(std::uint64_t offset, const std::string& validator,
                        std::optional<std::uint64_t> length) {
  if (offset == 0) bytes_.clear();
  validator_ = validator;
  length_ = length;
  if (length && *length > limit_) return over(limit_);
  return {};
}

Taken MemorySink::write(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > limit_ - bytes_.size()) return over(limit_);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

asio::awaitable<std::expected<void, Error>> download_with(Client& client, std::string url,
                                                          Sink& sink, DownloadWatch watch,
                                                          DownloadOptions options) {
  if (watch.progress) watch.progress(Progress{.downloaded = 0, .total = 1});
  Run run{.client = client,
          .url = url,
          .sink = sink,
          .watch = watch,
          .chunk = std::vector<std::uint8_t>(options.chunk_size),
          .reserve = 0,
          .whole = std::nullopt,
          .held_elsewhere = options.held_elsewhere,
          .bounds = options.bounds};
  for (std::size_t tried = 0;; ++tried) {
    auto done = co_await run.attempt();
    if (done) co_return std::expected<void, Error>{};
    if (!done.error().transient || tried == options.retry_delays.size()) {
      co_return std::unexpected(std::move(done.error().error));
    }
    co_await core::pause(options.retry_delays[tried]);
  }
}

namespace detail {

// A weak ETag cannot make a range request conditional.
// A validator with a control byte could not be sent back as it came: none.
std::string validator_of(const Response& response) {
  if (auto etag = response.header("ETag"); etag && !trim(*etag).starts_with("W/")) {
    if (sendable_validator(trim(*etag))) return std::string(trim(*etag));
  }
  if (auto modified = response.header("Last-Modified");
      modified && sendable_validator(trim(*modified))) {
    return std::string(trim(*modified));
  }
  return {};
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_number(trim(value.substr(0, dash)));
  const auto last = parse_number(trim(value.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view length = trim(value.substr(slash + 1));
  if (length != "*") {
    range.length = parse_number(length);
    if (!range.length || *range.length <= *last) return std::nullopt;
  }
  return range;
}

}  // namespace detail

}  // namespace velmora::logic::http
