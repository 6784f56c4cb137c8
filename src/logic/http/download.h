#pragma once

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logic/http/client.h"
#include "logic/http/error.h"
#include "platform/io_error.h"

namespace velmora::logic::http {

/// The package archive URL of `tag`: the package base URL, the tag unchanged, "/velmora-", the
/// platform word ("windows" on Windows, "linux" elsewhere) and ".zip".
std::string tag_url(std::string_view tag);

/// The chunk size of `download`.
inline constexpr std::size_t kDownloadChunkSize = 4096;

/// How far a download has come: bytes received and the size of the buffer they go into.
struct Progress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

/// Receives each `Progress` of a download, on the task that runs it.
using ProgressFn = std::function<void(const Progress&)>;

/// Looks at a download as it arrives and may stop it: `head` with the status and the declared
/// body length once the answer's head has come, `chunk` with each piece of the body before it is
/// kept. Either returning false ends the download with `ReadBody` ("the download was stopped").
/// An empty function lets everything through.
struct BodyWatch {
  std::function<bool(long status, std::optional<std::uint64_t> declared_length)> head;
  std::function<bool(std::span<const std::uint8_t> chunk)> chunk;
};

/// Downloads `url` into memory with the shared client, reporting the progress to `progress`:
/// (0, 1) first, then after every chunk of at most 4096 bytes (bytes received, reserve). Fails with
/// `GetRequest` when the request fails and with `ReadBody` when the body cannot be read to its end
/// or its declared length cannot be held in memory; the bytes received are then dropped. The status
/// is not examined: an error page is returned as the body.
asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> download(std::string url,
                                                                          ProgressFn progress,
                                                                          BodyWatch watch = {});

namespace detail {

/// The largest declared body length that is tried at all: no package comes near it, and an
/// allocation beyond it is refused by some allocators in a way that ends the process.
inline constexpr std::uint64_t kLargestDeclaredLength = std::uint64_t{1} << 40;

/// Makes room for `size` bytes in `bytes` at once. Fails with an "OutOfMemory" error when `size`
/// is above `kLargestDeclaredLength` or the allocation fails.
std::expected<void, platform::IoError> reserve(std::vector<std::uint8_t>& bytes,
                                               std::uint64_t size);

/// The failure of a download that its `BodyWatch` stopped.
Error stopped();

}  // namespace detail

/// `download` with `client` and chunks of `ChunkSize` bytes, reporting to `progress` and showing
/// the answer to `watch` (the head before anything is reserved). The
/// collection buffer reserves the declared length at once; without one, or when the body outgrows
/// it, the reserve grows to the largest of twice the reserve, the size needed and 8 bytes. The
/// `total` of each state is that reserve.
template <std::size_t ChunkSize, class OnProgress>
asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> download_chunks(
    Client& client, std::string url, OnProgress progress, BodyWatch watch = {}) {
  progress(Progress{.downloaded = 0, .total = 1});
  auto response = co_await client.get(url);
  if (!response) co_return std::unexpected(Error{error::GetRequest{url, response.error()}});
  if (watch.head && !watch.head(response->status(), response->content_length())) {
    co_return std::unexpected(detail::stopped());
  }

  std::vector<std::uint8_t> collected;
  std::uint64_t reserved = 0;
  if (const auto declared = response->content_length()) {
    if (auto done = detail::reserve(collected, *declared); !done) {
      co_return std::unexpected(Error{error::ReadBody{done.error()}});
    }
    reserved = *declared;
  }

  std::array<std::uint8_t, ChunkSize> chunk{};
  for (;;) {
    auto count = co_await response->read(chunk);
    if (!count) co_return std::unexpected(Error{error::ReadBody{count.error()}});
    if (*count == 0) break;
    if (watch.chunk && !watch.chunk(std::span<const std::uint8_t>(chunk.data(), *count))) {
      co_return std::unexpected(detail::stopped());
    }
    const std::uint64_t needed = collected.size() + *count;
    if (needed > reserved) {
      reserved = std::max({reserved * 2, needed, std::uint64_t{8}});
      if (auto done = detail::reserve(collected, reserved); !done) {
        co_return std::unexpected(Error{error::ReadBody{done.error()}});
      }
    }
    collected.insert(collected.end(), chunk.begin(), chunk.begin() + *count);
    progress(Progress{.downloaded = collected.size(), .total = reserved});
  }
  co_return collected;
}

}  // namespace velmora::logic::http
