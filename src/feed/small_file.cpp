#include "feed/small_file.h"

#include <optional>
#include <span>
#include <utility>

#include "transport/download.h"

namespace velmora::logic {

error::Verify answered_instead(std::string reason, std::string url, long status) {
  const Category kind = http::may_pass_elsewhere(status) ? Category::NotHere : Category::Damaged;
  return error::Verify(std::move(reason), kind, std::move(url), status);
}

std::string signature_url(std::string_view url) {
  return std::string(url) + ".minisig";
}

asio::awaitable<std::expected<std::string, Error>> fetch_small_file(std::string url,
                                                                    std::string what,
                                                                    std::uint64_t limit) {
  std::optional<Error> refusal;
  const auto too_large = [&] {
    refusal = Error(error::Verify{"the " + what + " at " + url + " is larger than " +
                                  std::to_string(limit) + " bytes"});
    return false;
  };
  std::uint64_t received = 0;
  http::DownloadWatch watch;
  watch.head = [&](long status, std::optional<std::uint64_t> declared) {
    if (status != 200) {
      refusal = Error(answered_instead(
          "no " + what + " at " + url + " (HTTP status " + std::to_string(status) + ")", url,
          status));
      return false;
    }
    return !(declared && *declared > limit) || too_large();
  };
  watch.chunk = [&](std::span<const std::uint8_t> chunk) {
    received += chunk.size();
    return received <= limit || too_large();
  };
  watch.restart = [&] { received = 0; };
  // Small enough to fetch whole on every try: such a file is never pieced together.
  http::MemorySink body(limit, /*resumable=*/false);
  const http::DownloadOptions options{.chunk_size = http::kDownloadChunkSize,
                                      .retry_delays = http::kRetryDelays,
                                      .held_elsewhere = false,
                                      .bounds = http::kSmallFileBounds};
  auto fetched = co_await http::download(url, body, std::move(watch), options);
  if (refusal) co_return std::unexpected(Error(std::move(*refusal)));
  if (!fetched) co_return std::unexpected(Error(std::move(fetched.error())));
  co_return std::string(reinterpret_cast<const char*>(body.bytes().data()), body.bytes().size());
}

}  // namespace velmora::logic
