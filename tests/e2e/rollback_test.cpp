// The program built with a release key against a server that offers an older release, genuinely
// signed: the install stays on its release and starts it, whatever the list says. The program
// without a key follows the list, as a studio that rolls back by editing it expects.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/signed_feed.h"
#include "test_support/run.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

class Rollback : public e2e::SignedFeed {
 public:
  fs::path list() const { return feed_dir() / "v1" / "client" / "latestVersions" / "release"; }

  // Publishes `tag` with a client whose data file says `word`.
  void publish_saying(const std::string& tag, const std::string& created_at,
                      const std::string& word) {
    std::ofstream(client_src() / "data" / "version.txt", std::ios::trunc) << word;
    publish(tag, created_at);
  }

  // The list as the server sends it, with only the releases of `tags`.
  void list_only(const std::vector<std::string>& tags) {
    nlohmann::json document = nlohmann::json::parse(read_bytes(list()));
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& entry : document["data"]) {
      if (std::find(tags.begin(), tags.end(), entry["tag"]) != tags.end()) kept.push_back(entry);
    }
    write_bytes(list(), nlohmann::json{{"data", kept}}.dump());
  }
};

TEST_F(Rollback, ASignedBuildIsNeverTakenBackToAnOlderRelease) {
  publish_saying("1.0", "2026-11-01T10:00:00Z", "one");
  publish_saying("1.1", "2026-12-01T10:00:00Z", "one-one");
  feed_.start();
  auto r = updater({});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "one-one");
  const std::string record = read_bytes(info_file());

  // The server lists only the older release, whose package and signature are genuine.
  list_only({"1.0"});
  fs::remove(feed_.request_log());
  fs::remove(client_log());
  r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "one-one");
  EXPECT_EQ(read_bytes(info_file()), record);
  EXPECT_TRUE(client_started());
  EXPECT_EQ(feed_.requests(), "GET /v1/client/latestVersions/release 200\n");
  EXPECT_NE(read_bytes(data() / "updater.log")
                .find("Staying on release 1.1 of 2026-12-01T10:00:00+00:00: the newest release "
                      "offered to this install, 1.0 of 2026-11-01T10:00:00+00:00, is not newer"),
            std::string::npos)
      << read_bytes(data() / "updater.log");

  // The studio's way back: the good content published again as a newer release.
  auto revert = test_support::run({VELMORA_PUBLISH_EXE, "revert", feed_dir().string(), "--tag",
                                   "1.2", "--from", "1.0", "--created-at", "2027-01-01T10:00:00Z",
                                   "--key", VELMORA_TEST_RELEASE_KEY});
  ASSERT_EQ(revert.status, 0) << revert.err;
  fs::remove(client_log());
  r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "one");
  EXPECT_NE(read_bytes(info_file()).find("tag=\"release.1.2\""), std::string::npos);
  EXPECT_TRUE(client_started());
}

// The same list taken to the program without a key: it follows the list back.
TEST_F(Rollback, ABuildWithoutAKeyFollowsTheList) {
  publish_saying("1.0", "2026-11-01T10:00:00Z", "one");
  publish_saying("1.1", "2026-12-01T10:00:00Z", "one-one");
  feed_.start();
  ASSERT_EQ(updater({}, VELMORA_UPDATER_EXE).status, 0);
  ASSERT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "one-one");
  list_only({"1.0"});
  auto r = updater({}, VELMORA_UPDATER_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "one");
}

}  // namespace
}  // namespace velmora
