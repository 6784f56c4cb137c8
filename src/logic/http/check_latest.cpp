/*
 * Finds the newest release in a JSON list from the version server. `check_latest` fetches and
 * parses the document, then `latest_version` checks its shape step by step and sorts the entries
 * by time, so the order of the list matters only between equal times.
 */
#include "logic/http/check_latest.h"

#include <map>
#include <utility>

namespace velmora::logic::http {

std::string latest_versions_url() {
  return std::string(VELMORA_VERSION_API_BASE_URL) + "/v1/client/latestVersions/release";
}

std::expected<Version, Error> latest_version(const nlohmann::json& document) {
  auto fail = [](auto variant) { return std::unexpected(Error{std::move(variant)}); };
  if (!document.is_object()) return fail(error::UnexpectedBodyType{});
  const auto data = document.find("data");
  if (data == document.end()) return fail(error::NoDataKey{});
  if (!data->is_array()) return fail(error::UnexpectedDataType{});

  // Ordered by instant: a later entry at the same instant replaces the tag, keeps the first time.
  std::map<support::DateTime, std::string> versions;
  for (const nlohmann::json& element : *data) {
    // One malformed entry fails the whole list, even when a newer good one was already read.
    // Within an entry the time is checked before the tag, so an entry with neither reports the
    // missing `created_at`.
    if (!element.is_object()) return fail(error::UnexpectedVersionType{});
    const auto created_at = element.find("created_at");
    if (created_at == element.end()) return fail(error::MissingCreatedAtKey{});
    if (!created_at->is_string()) return fail(error::UnexpectedCreatedAtType{});
    auto time = support::DateTime::parse_rfc3339(created_at->get_ref<const std::string&>());
    if (!time) return fail(error::ParseDateTime{time.error()});
    const auto tag = element.find("tag");
    if (tag == element.end()) return fail(error::MissingTagKey{});
    if (!tag->is_string()) return fail(error::UnexpectedTagType{});
    versions.insert_or_assign(*time, tag->get<std::string>());
  }
  // Needed before `rbegin`, which may not be dereferenced on an empty map. The map sorts by
  // ascending time, so its last element is the newest.
  if (versions.empty()) return fail(error::EmptyVersionList{});
  const auto& [created, tag] = *versions.rbegin();
  return Version{created, tag};
}

asio::awaitable<std::expected<Version, Error>> check_latest() {
  co_return co_await check_latest(Client::shared(), latest_versions_url());
}

asio::awaitable<std::expected<Version, Error>> check_latest(Client& client, std::string url) {
  // `get` takes its own copy of `url`, which leaves this one whole for the error below.
  auto response = co_await client.get(url);
  if (!response)
    co_return std::unexpected(Error{error::GetRequest{url, response.error().description}});
  auto document = co_await response->json();
  if (!document) co_return std::unexpected(Error{error::ParseJson{document.error()}});
  co_return latest_version(*document);
}

}  // namespace velmora::logic::http
