#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/client.h"
#include "transport/transport_error.h"
#include "transport/watch.h"

namespace velmora::logic::http {

/// `text` split at spaces, empty parts dropped.
std::vector<std::string> split_bases(std::string_view text);

/// The package archive URL of `tag` under `base`: the base, the tag unchanged, "/velmora-", the
/// platform word ("windows" on Windows, "linux" elsewhere) and ".zip".
std::string tag_url(std::string_view base, std::string_view tag);

/// The chunk size of `download_with`.
inline constexpr std::size_t kDownloadChunkSize = 4096;

/// How long `download_with` waits before it tries a failed transfer again, once per entry.
inline constexpr std::chrono::milliseconds kRetryDelays[] = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};

/// What a sink's or a watch's call gives: go on, or the failure that ends the download, which
/// the download returns as it is (`StoreBody`, `RefusedBody`, or any other).
using Taken = std::expected<void, Error>;

/// Where a download's body goes, and what an earlier attempt left there. `start` and `put_out`
/// run on the blocking pool (they may make folders, check room and write files), the rest on
/// the task that runs the download. A failure from `start`, `write` or `put_out` ends the
/// download with that failure.
class Sink {
 public:
  virtual ~Sink() = default;
  /// The bytes of the body that an earlier attempt left.
  virtual std::uint64_t held() const = 0;
  /// The validator (an ETag, or a Last-Modified date) that the held bytes came with; empty when
  /// they cannot be resumed.
  virtual std::string validator() const = 0;
  /// The length of the whole body that the held bytes are the beginning of, when it was told.
  virtual std::optional<std::uint64_t> length() const = 0;
  /// The body comes from `offset` on: 0 (the held bytes are dropped) or `held()` (they are kept).
  /// `validator` is the answer's (empty: none); `length` the length of the whole body when the
  /// answer tells it.
  virtual Taken start(std::uint64_t offset, const std::string& validator,
                      std::optional<std::uint64_t> length) = 0;
  /// The next bytes of the body, taken into memory.
  virtual Taken write(std::span<const std::uint8_t> bytes) = 0;
  /// Whether the bytes that `write` took must be put out (`put_out`) before more are taken: what
  /// a sink holds in memory stays bounded.
  virtual bool full() const { return false; }
  /// Puts out the bytes that `write` took (to a file, say).
  virtual Taken put_out() { return {}; }
};

/// A sink that collects the body in memory, up to a limit; a body that is, or is declared,
/// longer ends the download (`RefusedBody`, `Refused`). Unless `resumable`, what it holds is
/// never continued: a retry fetches the body whole.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(std::uint64_t limit = UINT64_MAX, bool resumable = true)
      : limit_(limit), resumable_(resumable) {}
  std::uint64_t held() const override { return bytes_.size(); }
  std::string validator() const override { return resumable_ ? validator_ : std::string(); }
  std::optional<std::uint64_t> length() const override { return length_; }
  Taken start(std::uint64_t offset, const std::string& validator,
              std::optional<std::uint64_t> length) override;
  Taken write(std::span<const std::uint8_t> bytes) override;
  /// The body so far.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::uint64_t limit_;
  bool resumable_;
  std::vector<std::uint8_t> bytes_;
  std::string validator_;
  std::optional<std::uint64_t> length_;
};

/// How `download_with` reads and retries.
struct DownloadOptions {
  std::size_t chunk_size = kDownloadChunkSize;
  std::span<const std::chrono::milliseconds> retry_delays = kRetryDelays;
  /// The held bytes came from another server of the same file, whose validator means nothing
  /// here: the rest is asked for by `Range` alone, and a 206 that runs from the held length to
  /// the end of the same whole length continues them. Only for a body that is verified whole
  /// once complete (a signed package).
  bool held_elsewhere = false;
  /// The deadline and rate floor of each attempt (`Client::get`).
  Bounds bounds = {};
};

/// Downloads `url` into `sink` with `client`, told to `watch` (its `head`, `chunk`,
/// `restart` and `progress`).
///
/// When the sink holds bytes with a validator and the whole length, only the rest is asked for,
/// by the resume rule of docs/design.md ("Downloads and resume"; the 206 it takes is the one
/// `match_range` finds the same); any other answer is the whole body from its first byte.
///
/// Progress: (0, 1) first; (held, whole length) when a body is continued; then after every chunk
/// of at most 4096 bytes (bytes held, total), where the total is the whole length when told, else
/// a reserve that grows to the largest of twice itself, the size needed and 8 bytes.
///
/// A transfer that fails in a way that may pass (connection refused or broken, the stall limit,
/// a body shorter than declared) is tried again after each of `kRetryDelays`, continuing from
/// the bytes held (after the first attempt that started a body, the held bytes are this
/// server's, whatever `DownloadOptions::held_elsewhere` said); only the last failure is returned:
/// `GetRequest` when the request failed, `ReadBody` when the body could not be read to its end,
/// or the failure with which the sink or the watch ended it. The status is not examined: an
/// error page is the body.
asio::awaitable<std::expected<void, Error>> download_with(Client& client, std::string url,
                                                          Sink& sink, DownloadWatch watch = {},
                                                          DownloadOptions options = {});

/// Whether an answer's status says that another server of the same files may have them: 404 or
/// any 5xx.
bool may_pass_elsewhere(long status);
/// A request answered with `status`, as a failed request (`GetRequest`).
Error answered_with(const std::string& url, long status);

/// Whether `validator` can be sent back in `If-Range` as it came: not empty, no control byte.
bool sendable_validator(std::string_view validator);

namespace detail {

/// The validator that identifies this version of an answer's body: its strong ETag, else its
/// Last-Modified date; empty when it has neither.
std::string validator_of(const Response& response);

/// The first byte, last byte and whole length of a Content-Range value ("bytes 10-99/100"; the
/// length may be "*").
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> length;
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace detail

}  // namespace velmora::logic::http
