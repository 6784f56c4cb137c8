#pragma once

// The small files that the studio's servers publish beside what they sign: signatures, key
// lists, piece indexes, each fetched whole.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error/error.h"
#include "transport/client.h"

namespace velmora::logic {

/// The largest signature file that is read.
inline constexpr std::uint64_t kLargestSignature = std::uint64_t{64} << 10;

/// The signature file's URL of the package at `url`.
std::string signature_url(std::string_view url);

/// A server's answer of `status` instead of the file at `url`, told as `reason`: `NotHere` for
/// 404 or a 5xx (`http::may_pass_elsewhere`), else `Damaged`.
error::Verify answered_instead(std::string reason, std::string url, long status);

/// Fetches the small file at `url` (a signature, a key list, an index), named `what` in the
/// reasons. Fails with `Verify` when it is not there (any status but 200: `answered_instead`)
/// or is larger than `limit` (counted on the decoded bytes; `Refused`), and with `Http` when it
/// cannot be fetched, each try within `http::kSmallFileDeadline` (an answer still coming then is
/// not tried again). Fetched whole on every try.
asio::awaitable<std::expected<std::string, Error>> fetch_small_file(
    http::Client& client, std::string url, std::string what,
    std::uint64_t limit = kLargestSignature);

}  // namespace velmora::logic
