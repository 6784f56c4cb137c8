#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "logic/http/client.h"
#include "logic/http/error.h"
#include "support/datetime.h"

namespace velmora::logic::http {

/// (created_at, tag) of the newest release.
struct Version {
  support::DateTime created_at;
  std::string tag;
};

/// The URL of the release version list: the version API base URL followed by
/// "/v1/client/latestVersions/release".
std::string latest_versions_url();

/// The newest version in a version list document: the entry of "data" with the latest
/// "created_at"; of entries at the same instant, the one listed last gives the tag and the first
/// one the time. Fails with the shape error of the first fault in document order, or
/// `EmptyVersionList` for an empty list.
std::expected<Version, Error> latest_version(const nlohmann::json& document);

/// Fetches the release version list from the version API
/// server with the shared client and returns its newest version. Fails with `GetRequest` when the
/// request fails, `ParseJson` when the body cannot be read or is no JSON, else as
/// `latest_version`. Suspends while the request is in flight, never blocking its executor.
asio::awaitable<std::expected<Version, Error>> check_latest();

/// `check_latest` against `url` with `client`: the same steps, for tests of other servers.
asio::awaitable<std::expected<Version, Error>> check_latest(Client& client, std::string url);

}  // namespace velmora::logic::http
