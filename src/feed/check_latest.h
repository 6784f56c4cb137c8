#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/datetime.h"
#include "transport/client.h"
#include "transport/transport_error.h"

namespace velmora::logic::http {

/// (created_at, tag) of a listed release, and the share of installs it is offered to: its
/// "rollout", 1 when it has none, 0 when that is not a number in (0, 1] (offered to none).
struct Version {
  support::DateTime created_at;
  std::string tag;
  double rollout = 1;
};

/// Whether a listed release is offered to this install.
using Offer = std::function<bool(const Version&)>;

/// The URL of the release version list of the version API at `base` (no trailing '/').
std::string latest_versions_url(std::string_view base);

/// The newest version in a version list document: the entry of "data" with the latest
/// "created_at"; of entries at the same instant, the one listed last gives the tag and the first
/// one the time. Fails with the shape error of the first fault in document order, or
/// `EmptyVersionList` for an empty list.
std::expected<Version, Error> latest_version(const nlohmann::json& document);

/// Every release of a version list document, in document order, read as `latest_version` reads
/// them (the same failures, in the same order).
std::expected<std::vector<Version>, Error> listed_versions(const nlohmann::json& document);

/// The newest of the `versions` that `offer` takes, by `latest_version`'s rule; a release not
/// offered is as if it were not listed (`EmptyVersionList` when none is).
std::expected<Version, Error> newest_offered(const std::vector<Version>& versions,
                                             const Offer& offer);

/// Fetches the release version list at `url` as `check_latest` does and returns every release
/// of it; with `body`, the list's bytes as fetched go there.
asio::awaitable<std::expected<std::vector<Version>, Error>> fetch_versions(
    Client& client, std::string url, std::string* body = nullptr);

/// Fetches the release version list at `url` with `client` and returns its newest version. Fails
/// with `GetRequest` when the request fails, `ParseJson` when the body cannot be read or is no
/// JSON, else as `latest_version`. Suspends while the request is in flight, never blocking its
/// executor.
asio::awaitable<std::expected<Version, Error>> check_latest(Client& client, std::string url);

}  // namespace velmora::logic::http
