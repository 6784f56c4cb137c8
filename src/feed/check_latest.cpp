#include "feed/check_latest.h"

#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include "core/executor.h"
#include "transport/download.h"

namespace velmora::logic::http {

std::string latest_versions_url(std::string_view base) {
  return std::string(base) + "/v1/client/latestVersions/release";
}

std::expected<Version, Error> latest_version(const nlohmann::json& document) {
  auto listed = listed_versions(document);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return newest_offered(*listed, [](const Version&) { return true; });
}

namespace {

// A C0 control, DEL, or a C1 control in UTF-8 (U+0080 to U+009F).
bool holds_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::vector<Version>, Error> listed_versions(const nlohmann::json& document) {
  auto fail = [](auto variant) { return std::unexpected(Error{std::move(variant)}); };
  if (!document.is_object()) return fail(error::UnexpectedBodyType{});
  const auto data = document.find("data");
  if (data == document.end()) return fail(error::NoDataKey{});
  if (!data->is_array()) return fail(error::UnexpectedDataType{});

  std::vector<Version> versions;
  for (const nlohmann::json& element : *data) {
    if (!element.is_object()) return fail(error::UnexpectedVersionType{});
    const auto created_at = element.find("created_at");
    if (created_at == element.end()) return fail(error::MissingCreatedAtKey{});
    if (!created_at->is_string()) return fail(error::UnexpectedCreatedAtType{});
    auto time = support::DateTime::parse_rfc3339(created_at->get_ref<const std::string&>());
    if (!time) return fail(error::ParseDateTime{time.error()});
    const auto tag = element.find("tag");
    if (tag == element.end()) return fail(error::MissingTagKey{});
    if (!tag->is_string()) return fail(error::UnexpectedTagType{});
    // A tag names folders and files and reaches the log and the screen: a control character in
    // it is damage, not a name.
    if (holds_control(tag->get_ref<const std::string&>())) return fail(error::ControlInTag{});
    double rollout = 1;
    if (const auto share = element.find("rollout"); share != element.end()) {
      rollout = share->is_number() ? share->get<double>() : 0;
      if (!(rollout > 0 && rollout <= 1)) rollout = 0;
    }
    versions.push_back(Version{*time, tag->get<std::string>(), rollout});
  }
  return versions;
}

std::expected<Version, Error> newest_offered(const std::vector<Version>& versions,
                                             const Offer& offer) {
  // Ordered by instant: a later entry at the same instant replaces the tag, keeps the first time.
  std::map<support::DateTime, const Version*> offered;
  for (const Version& version : versions) {
    if (!offer(version)) continue;
    const auto [at, added] = offered.emplace(version.created_at, &version);
    if (!added) at->second = &version;
  }
  if (offered.empty()) return std::unexpected(Error{error::EmptyVersionList{}});
  const auto& [created, newest] = *offered.rbegin();
  return Version{created, newest->tag, newest->rollout};
}

namespace {

// The request for the list, tried again after each of the download's retry delays while it fails
// in a way that may pass (the server refused or cut the connection, no answer in time).
asio::awaitable<std::expected<Response, Error>> request_list(Client& client,
                                                             const std::string& url) {
  for (std::size_t tried = 0;; ++tried) {
    auto response = co_await client.get(url, {}, kSmallFileBounds);
    if (response) co_return std::move(*response);
    if (!response.error().transient || tried == std::size(kRetryDelays)) {
      co_return std::unexpected(Error{error::GetRequest{url, response.error().description}});
    }
    co_await core::pause(kRetryDelays[tried]);
  }
}

asio::awaitable<std::expected<nlohmann::json, Error>> fetch_list(Client& client, std::string url,
                                                                 std::string* body = nullptr) {
  // However slowly or long a server answers, the list is read whole within the small files'
  // deadline, and no further than its limit.
  auto response = co_await request_list(client, url);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto text = co_await response->text(kLargestVersionList);
  if (!text) co_return std::unexpected(Error{error::ParseJson{text.error()}});
  auto document = parse_json(*text);
  if (!document) co_return std::unexpected(Error{error::ParseJson{document.error()}});
  if (body != nullptr) *body = std::move(*text);
  co_return std::move(*document);
}

}  // namespace

asio::awaitable<std::expected<Version, Error>> check_latest(Client& client, std::string url) {
  auto document = co_await fetch_list(client, std::move(url));
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return latest_version(*document);
}

asio::awaitable<std::expected<std::vector<Version>, Error>> fetch_versions(Client& client,
                                                                           std::string url,
                                                                           std::string* body) {
  auto document = co_await fetch_list(client, std::move(url), body);
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return listed_versions(*document);
}

}  // namespace velmora::logic::http
