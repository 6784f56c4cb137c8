#include "feed/check_latest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "build_urls.h"
#include "feed/small_file.h"
#include "test_support/test_server.h"
#include "transport/download.h"

namespace velmora::logic::http {
namespace {

using httptest::run_task;
using httptest::shared_server;

/// The position of error variant `V` in `Error`.
template <class V>
std::size_t variant_of() {
  return Error{V{}}.value.index();
}

using httptest::name_of;

struct WalkCase {
  const char* name;
  const char* document;
  // Either the error variant's position, or the newest version as (RFC 3339 text, tag).
  std::optional<std::size_t> error;
  const char* created_at = nullptr;
  const char* tag = nullptr;
};

const auto kValid = R"({"created_at": "2021-07-01T09:30:00Z", "tag": "spring"})";

std::string data(std::string elements) {
  return R"({"data": [)" + elements + "]}";
}

TEST(LatestVersion, WalksTheDocumentAndReportsTheFirstFault) {
  const std::string valid_then_broken = data(std::string(kValid) + R"(, "x")");
  const std::string broken_then_valid = data(R"({"tag": "a"}, )" + std::string(kValid));
  const std::string two_versions = data(
      R"({"created_at": "2021-07-01T09:30:00Z", "tag": "spring"},
         {"created_at": "2021-08-19T18:05:12+02:00", "tag": "summer"})");
  const std::string newest_first = data(
      R"({"created_at": "2022-01-01T00:00:00.5Z", "tag": "winter"},
         {"created_at": "2021-07-01T09:30:00Z", "tag": "spring"},
         {"created_at": "2021-12-31T23:59:59Z", "tag": "autumn"})");
  const std::string same_instant = data(
      R"({"created_at": "2021-08-19T18:00:00Z", "tag": "first"},
         {"created_at": "2021-08-19T20:00:00+02:00", "tag": "second"})");
  const std::string same_instant_then_older = data(
      R"({"created_at": "2021-08-19T20:00:00+02:00", "tag": "first"},
         {"created_at": "2021-08-19T18:00:00Z", "tag": "second"},
         {"created_at": "2020-01-01T00:00:00Z", "tag": "old"})");
  const std::string extras = R"({"meta": {"x": 1}, "data": [
      {"created_at": "2021-07-01T09:30:00Z", "tag": "spring", "size": 12, "notes": null}],
      "links": []})";

  const WalkCase cases[] = {
      {"array body", "[]", variant_of<error::UnexpectedBodyType>()},
      {"string body", R"("data")", variant_of<error::UnexpectedBodyType>()},
      {"null body", "null", variant_of<error::UnexpectedBodyType>()},
      {"no data", "{}", variant_of<error::NoDataKey>()},
      {"data in other letter case", R"({"Data": []})", variant_of<error::NoDataKey>()},
      {"data an object", R"({"data": {}})", variant_of<error::UnexpectedDataType>()},
      {"data a string", R"({"data": "[]"})", variant_of<error::UnexpectedDataType>()},
      {"empty list", R"({"data": []})", variant_of<error::EmptyVersionList>()},
      {"version a string", R"({"data": ["spring"]})", variant_of<error::UnexpectedVersionType>()},
      {"version an array", R"({"data": [[]]})", variant_of<error::UnexpectedVersionType>()},
      {"no created_at", R"({"data": [{"tag": "a"}]})", variant_of<error::MissingCreatedAtKey>()},
      {"created_at in other letter case",
       R"({"data": [{"Created_At": "2021-07-01T09:30:00Z", "tag": "a"}]})",
       variant_of<error::MissingCreatedAtKey>()},
      {"created_at a number", R"({"data": [{"created_at": 5, "tag": "a"}]})",
       variant_of<error::UnexpectedCreatedAtType>()},
      {"created_at null", R"({"data": [{"created_at": null, "tag": "a"}]})",
       variant_of<error::UnexpectedCreatedAtType>()},
      {"created_at no date-time and no tag", R"({"data": [{"created_at": "yesterday"}]})",
       variant_of<error::ParseDateTime>()},
      {"created_at without offset", R"({"data": [{"created_at": "2021-07-01T09:30:00"}]})",
       variant_of<error::ParseDateTime>()},
      {"no tag", R"({"data": [{"created_at": "2021-07-01T09:30:00Z"}]})",
       variant_of<error::MissingTagKey>()},
      {"tag a number", R"({"data": [{"created_at": "2021-07-01T09:30:00Z", "tag": 7}]})",
       variant_of<error::UnexpectedTagType>()},
      {"tag with a line break",
       R"({"data": [{"created_at": "2021-07-01T09:30:00Z", "tag": "a\nb"}]})",
       variant_of<error::ControlInTag>()},
      {"tag with an escape",
       R"({"data": [{"created_at": "2021-07-01T09:30:00Z", "tag": "\u001b[2J"}]})",
       variant_of<error::ControlInTag>()},
      {"tag with a delete",
       R"({"data": [{"created_at": "2021-07-01T09:30:00Z", "tag": "a\u007f"}]})",
       variant_of<error::ControlInTag>()},
      {"tag with a C1 control",
       R"({"data": [{"created_at": "2021-07-01T09:30:00Z", "tag": "a\u009b"}]})",
       variant_of<error::ControlInTag>()},
      {"control in an older tag", R"({"data": [{"created_at": "2021-07-01T09:30:00Z", "tag": "a\r"},
                {"created_at": "2022-07-01T09:30:00Z", "tag": "b"}]})",
       variant_of<error::ControlInTag>()},
      {"tag with accents and a space",
       R"({"data": [{"created_at": "2021-07-01T09:30:00Z", "tag": "é ü\u00a0"}]})", std::nullopt,
       "2021-07-01T09:30:00+00:00", "é ü\u00a0"},
      {"valid then broken", valid_then_broken.c_str(), variant_of<error::UnexpectedVersionType>()},
      {"broken then valid", broken_then_valid.c_str(), variant_of<error::MissingCreatedAtKey>()},
      {"two versions", two_versions.c_str(), std::nullopt, "2021-08-19T18:05:12+02:00", "summer"},
      {"newest first", newest_first.c_str(), std::nullopt, "2022-01-01T00:00:00.500+00:00",
       "winter"},
      {"same instant", same_instant.c_str(), std::nullopt, "2021-08-19T18:00:00+00:00", "second"},
      {"same instant, offset of the first", same_instant_then_older.c_str(), std::nullopt,
       "2021-08-19T20:00:00+02:00", "second"},
      {"extra members", extras.c_str(), std::nullopt, "2021-07-01T09:30:00+00:00", "spring"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = latest_version(nlohmann::json::parse(c.document));
    if (c.error) {
      ASSERT_FALSE(result) << result->tag;
      EXPECT_EQ(result.error().value.index(), *c.error) << name_of(result.error());
    } else {
      ASSERT_TRUE(result) << name_of(result.error());
      EXPECT_EQ(result->created_at.to_rfc3339(), c.created_at);
      EXPECT_EQ(result->tag, c.tag);
    }
  }
}

TEST(LatestVersion, ErrorsCarryTheirMessages) {
  auto empty = latest_version(nlohmann::json::parse(R"({"data": []})"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "No updates available");

  auto bad_time = latest_version(nlohmann::json::parse(data(R"({"created_at": "2021-07-01"})")));
  ASSERT_FALSE(bad_time);
  EXPECT_TRUE(bad_time.error().message().starts_with(
      "Failed to parse created_at value as an RFC3339 date/time:\n"))
      << bad_time.error().message();
}

// A release staged for a share of installs is read with its share; one not offered to this
// install is as if it were not listed: the newest of the others is taken, and a list of none
// offered is an empty list. A share that is not a number in (0, 1] is offered to none.
TEST(NewestOffered, ReleasesNotOfferedAreAsIfNotListed) {
  const auto document = nlohmann::json::parse(
      data(R"({"created_at": "2026-12-01T10:00:00Z", "tag": "1.0"},)"
           R"({"created_at": "2026-12-08T10:00:00Z", "tag": "2.0", "rollout": 0.25},)"
           R"({"created_at": "2026-12-09T10:00:00Z", "tag": "2.1", "rollout": "all"},)"
           R"({"created_at": "2026-12-10T10:00:00Z", "tag": "2.2", "rollout": 1.5})"));
  auto listed = listed_versions(document);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].rollout, 1.0);
  EXPECT_EQ((*listed)[1].rollout, 0.25);
  EXPECT_EQ((*listed)[2].rollout, 0.0);
  EXPECT_EQ((*listed)[3].rollout, 0.0);

  // Which releases an install is offered is the rollout's to say (tested with it in
  // logic_tests); here, some of them.
  const auto only = [](std::vector<std::string> tags) {
    return [tags = std::move(tags)](const Version& v) {
      return std::ranges::find(tags, v.tag) != tags.end();
    };
  };
  auto with = newest_offered(*listed, only({"1.0", "2.0"}));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->tag, "2.0");
  auto without = newest_offered(*listed, only({"1.0", "2.1"}));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->tag, "2.1");
  auto oldest = newest_offered(*listed, only({"1.0"}));
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->tag, "1.0");
  // Today's reader of the list, which knows no rollout, takes the newest of all.
  EXPECT_EQ(latest_version(document)->tag, "2.2");

  auto none = newest_offered(*listed, [](const Version&) { return false; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No updates available");
}

TEST(LatestVersionsUrl, AppendsTheReleaseListPath) {
  EXPECT_EQ(latest_versions_url(),
            std::string(VELMORA_VERSION_API_BASE_URL) + "/v1/client/latestVersions/release");
}

/// check_latest against the test server.
class CheckLatestTest : public ::testing::Test {
 protected:
  std::expected<Version, Error> check(const std::string& url) {
    return run_task(check_latest(client_, url));
  }
  std::expected<Version, Error> check_path(const std::string& path) {
    return check(shared_server().url(path));
  }
  Client client_;
};

// The feed's fetches ask with the client they are handed, not one of their own: only a client
// told to trust the test certificate reaches a server with it.
TEST(FeedClient, FetchesAskWithTheClientHandedIn) {
  httptest::TempDir dir;
  const auto certificate = httptest::make_self_signed_certificate(dir.path());
  httptest::TestServer server(certificate);
  const std::string list = server.url(
      "/echo?body=%7B%22data%22%3A%5B%7B%22created_at%22%3A%222021-07-01T09%3A30%3A00Z"
      "%22%2C%22tag%22%3A%22spring%22%7D%5D%7D");
  struct Fetch {
    const char* name;
    std::function<std::optional<std::string>(Client&)> failure;
  };
  const Fetch fetches[] = {
      {"version list",
       [&](Client& client) -> std::optional<std::string> {
         auto listed = run_task(fetch_versions(client, list));
         if (!listed) return listed.error().message();
         return listed->size() == 1 ? std::nullopt : std::optional<std::string>("not one release");
       }},
      {"small file",
       [&](Client& client) -> std::optional<std::string> {
         auto text = run_task(fetch_small_file(client, server.url("/echo?body=key"), "key list"));
         if (!text) return text.error().message();
         return *text == "key" ? std::nullopt : std::optional<std::string>(*text);
       }},
  };
  Client trusting(Client::Options{.ca_file = certificate.cert.string()});
  Client untrusting;
  for (const Fetch& fetch : fetches) {
    SCOPED_TRACE(fetch.name);
    const auto trusted = fetch.failure(trusting);
    EXPECT_FALSE(trusted) << *trusted;
    EXPECT_TRUE(fetch.failure(untrusting));
  }
}

TEST_F(CheckLatestTest, ReturnsTheNewestVersion) {
  auto version = check_path(
      "/echo?body=" +
      std::string("%7B%22data%22%3A%5B%7B%22created_at%22%3A%222021-07-01T09%3A30%3A00Z%22%2C"
                  "%22tag%22%3A%22spring%22%7D%5D%7D"));
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->tag, "spring");
}

TEST_F(CheckLatestTest, ReadsACompressedAnswer) {
  auto version = check_path(
      "/gzip?body=%7B%22data%22%3A%5B%7B%22created_at%22%3A%222021-07-01T09%3A30%3A00Z%22%2C"
      "%22tag%22%3A%22zipped%22%7D%5D%7D");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->tag, "zipped");
}

TEST_F(CheckLatestTest, BodiesThatAreNoJsonFailToParse) {
  for (const char* path : {
           "/echo?body=",
           "/echo?status=404&type=text/html&body=%3Chtml%3Enot%20found%3C/html%3E",
           "/echo?status=500&body=%7B%22data%22",
           "/redirect?to=/echo&body=moved",
       }) {
    SCOPED_TRACE(path);
    auto version = check_path(path);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().value.index(), variant_of<error::ParseJson>())
        << version.error().message();
    EXPECT_TRUE(version.error().message().starts_with("Failed to parse JSON:\n"));
  }
}

TEST_F(CheckLatestTest, ErrorStatusWithAJsonBodyIsWalkedLikeAnyOther) {
  auto version = check_path("/echo?status=503&body=%7B%22data%22%3A%5B%5D%7D");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().value.index(), variant_of<error::EmptyVersionList>());
}

// A server that refuses the connection is asked again after 1, 2 and 4 s, as a download is; a URL
// that cannot be asked is not.
TEST_F(CheckLatestTest, FailedRequestNamesTheUrl) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(httptest::closed_port()) + "/v1/client/x";
  for (const std::string& target : {url, std::string("no scheme at all")}) {
    SCOPED_TRACE(target);
    const auto began = std::chrono::steady_clock::now();
    auto version = check(target);
    const auto took = std::chrono::steady_clock::now() - began;
    if (target == url) {
      EXPECT_GE(took, std::chrono::seconds(7));
    } else {
      EXPECT_LT(took, std::chrono::seconds(1));
    }
    ASSERT_FALSE(version);
    ASSERT_EQ(version.error().value.index(), variant_of<error::GetRequest>());
    const std::string message = version.error().message();
    EXPECT_TRUE(message.starts_with("GET request failed to " + target + ":\n")) << message;
    EXPECT_GT(message.size(), ("GET request failed to " + target + ":\n").size());
  }
}

// A connection reset before the answer is a failure that may pass: the list is asked for again,
// and taken from the third request.
TEST_F(CheckLatestTest, ARequestResetIsTriedAgain) {
  auto version = check_path(
      "/flaky?key=twice&fails=2&body=" +
      std::string("%7B%22data%22%3A%5B%7B%22created_at%22%3A%222021-07-01T09%3A30%3A00Z%22%2C"
                  "%22tag%22%3A%22spring%22%7D%5D%7D"));
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->tag, "spring");
  MemorySink seen;
  ASSERT_TRUE(run_task(download_with(client_, shared_server().url("/requests?key=flaky-twice"),
                                     seen, {}, DownloadOptions{.retry_delays = {}})));
  EXPECT_EQ(std::string(seen.bytes().begin(), seen.bytes().end()), "reset\nreset\n200\n");
}

TEST_F(CheckLatestTest, RefusesAnUntrustedHttpsServer) {
  httptest::TempDir dir;
  httptest::TestServer server(httptest::make_self_signed_certificate(dir.path()));
  auto version = check(server.url("/echo?body=%7B%7D"));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().value.index(), variant_of<error::GetRequest>());
}

}  // namespace
}  // namespace velmora::logic::http
