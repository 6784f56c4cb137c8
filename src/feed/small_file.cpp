/*
 * Downloads a small file whole into memory, with a byte limit enforced while it arrives. The
 * callbacks handed to the downloader judge the status and declared length first and then count the
 * body, so an oversized answer ends early. They share one running count and refer to this
 * coroutine's own variables, which live until the download has been awaited.
 */
#include "feed/small_file.h"

#include <optional>
#include <span>
#include <utility>

#include "transport/download.h"

namespace velmora::logic {

error::Verify answered_instead(std::string reason, std::string url, long status) {
  // A 503 gives NotHere, so another source may still be tried; a 403 gives Damaged.
  const Category kind = http::may_pass_elsewhere(status) ? Category::NotHere : Category::Damaged;
  return error::Verify(std::move(reason), kind, std::move(url), status);
}

std::string signature_url(std::string_view url) {
  return std::string(url) + ".minisig";
}

asio::awaitable<std::expected<std::string, Error>> fetch_small_file(http::Client& client,
                                                                    std::string url,
                                                                    std::string what,
                                                                    std::uint64_t limit) {
  const auto too_large = [&]() -> http::Taken {
    return std::unexpected(refused_body(error::Verify{
        "the " + what + " at " + url + " is larger than " + std::to_string(limit) + " bytes"}));
  };
  std::uint64_t received = 0;
  http::DownloadWatch watch;
  watch.head = [&](long status, std::optional<std::uint64_t> declared) -> http::Taken {
    if (status != 200) {
      return std::unexpected(refused_body(answered_instead(
          "no " + what + " at " + url + " (HTTP status " + std::to_string(status) + ")", url,
          status)));
    }
    // Exactly limit bytes still pass. An answer that declares no length is caught by the count in
    // chunk.
    if (declared && *declared > limit) return too_large();
    return {};
  };
  watch.chunk = [&](std::span<const std::uint8_t> chunk) -> http::Taken {
    received += chunk.size();
    if (received > limit) return too_large();
    return {};
  };
  // A retry sends the body from its start: without this, 40000 bytes before a break and 40000
  // after it would count as 80000 and exceed a limit of 65536.
  watch.restart = [&] { received = 0; };
  // Small enough to fetch whole on every try: such a file is never pieced together.
  http::MemorySink body(limit, /*resumable=*/false);
  const http::DownloadOptions options{.chunk_size = http::kDownloadChunkSize,
                                      .retry_delays = http::kRetryDelays,
                                      .held_elsewhere = false,
                                      .bounds = http::kSmallFileBounds};
  // url is not moved here, because the callbacks still read it for their reasons.
  auto fetched = co_await http::download_with(client, url, body, std::move(watch), options);
  if (!fetched) co_return std::unexpected(Error(std::move(fetched.error())));
  co_return std::string(reinterpret_cast<const char*>(body.bytes().data()), body.bytes().size());
}

}  // namespace velmora::logic
