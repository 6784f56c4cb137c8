#include "logic/http/download.h"

#include <new>
#include <stdexcept>

namespace velmora::logic::http {

namespace {

#ifdef _WIN32
constexpr std::string_view kPlatformWord = "windows";
#else
constexpr std::string_view kPlatformWord = "linux";
#endif

}  // namespace

std::string tag_url(std::string_view tag) {
  std::string url = VELMORA_PACKAGE_BASE_URL;
  url += tag;
  url += "/velmora-";
  url += kPlatformWord;
  url += ".zip";
  return url;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> download(std::string url,
                                                                          ProgressFn progress,
                                                                          BodyWatch watch) {
  co_return co_await download_chunks<kDownloadChunkSize>(Client::shared(), std::move(url),
                                                         std::move(progress), std::move(watch));
}

namespace detail {

std::expected<void, platform::IoError> reserve(std::vector<std::uint8_t>& bytes,
                                               std::uint64_t size) {
  auto refuse = [size] {
    return std::unexpected(platform::IoError::custom(
        platform::ErrorKind::OutOfMemory,
        "a body of " + std::to_string(size) + " bytes does not fit into memory"));
  };
  if (size > kLargestDeclaredLength || size > bytes.max_size()) return refuse();
  try {
    bytes.reserve(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return refuse();
  } catch (const std::length_error&) {
    return refuse();
  }
  return {};
}

Error stopped() {
  return Error{error::ReadBody{
      platform::IoError::custom(platform::ErrorKind::Other, "the download was stopped")}};
}

}  // namespace detail

}  // namespace velmora::logic::http
