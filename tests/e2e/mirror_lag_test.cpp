// The program built with a root key and three mirrors (velmora-updater-mirrored-rooted) while
// the studio rotates its package key and the mirrors catch up one by one: each mirror is decided
// on its own list and signature, and a key list is kept only once a package verified under it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/signed_feed.h"
#include "sign/minisign.h"
#include "test_support/run.h"

namespace velmora {
namespace {

// The kept key list as the updater writes it: its first line, the signature file, the list.
std::string kept_by_hand(const std::filesystem::path& mirror) {
  return "velmora key list 1\n" + test_support::read_bytes(mirror / "packages" / "keys.minisig") +
         test_support::read_bytes(mirror / "packages" / "keys");
}

using test_support::read_bytes;
using test_support::write_bytes;
namespace fs = std::filesystem;
namespace sign = logic::sign;

class MirrorLag : public e2e::SignedFeed {
 public:
  // The secret key file of a package key, made once per test.
  fs::path key_file(const std::string& name) {
    const fs::path path = tmp_.path() / (name + ".key");
    if (!fs::exists(path)) write_bytes(path, sign::SecretKey::generate().file_text());
    return path;
  }
  std::string pub(const std::string& name) {
    return sign::SecretKey::parse(read_bytes(key_file(name)))->public_key().encoded();
  }
  void list_keys(const std::vector<std::string>& changes) {
    std::vector<std::string> args = {VELMORA_PUBLISH_EXE, "keys", feed_dir().string(), "--root",
                                     VELMORA_TEST_ROOT_KEY};
    args.insert(args.end(), changes.begin(), changes.end());
    args.insert(args.end(), {"--expires", "2099-01-01T00:00:00Z"});
    auto r = test_support::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The feed's packages folder as it is now, copied to be served by a mirror (in a folder of its
  // own, beside which its server logs its requests).
  fs::path snapshot(const std::string& name) {
    const fs::path root = tmp_.path() / name / "feed";
    fs::create_directories(root);
    fs::copy(feed_dir() / "packages", root / "packages", fs::copy_options::recursive);
    return root;
  }
  // Mirror `mirror` (0 to 2) serving `root`.
  void serve(int mirror, const fs::path& root) {
    mirrors_[mirror] = std::make_unique<test_support::Feed>(VELMORA_TOOLS_DIR, root,
                                                            VELMORA_FIRST_MIRROR_PORT + mirror);
    mirrors_[mirror]->start();
  }
  std::string mirror_requests(int mirror) const { return mirrors_[mirror]->requests(); }

  std::unique_ptr<test_support::Feed> mirrors_[3];
};

// The studio moved from key A (list serial 1) to key B (serial 2) with release 2.0. The first
// mirror has the new list but not yet the package, the second is a step behind (the old list,
// 2.0 not there or signed by a key its list does not name), the third is current: 2.0 installs
// from the third, and the list kept is the one it verified under.
TEST_F(MirrorLag, EachMirrorIsDecidedOnItsOwnListAndSignature) {
  list_keys({"--add", pub("A")});
  publish("1.0", "2026-11-01T10:00:00Z", key_file("A").string());
  const fs::path behind = snapshot("behind");
  list_keys({"--add", pub("B"), "--remove", pub("A"), "--force"});
  publish("2.0", "2026-12-01T10:00:00Z", key_file("B").string());
  const fs::path current = snapshot("current");
  const fs::path ahead_of_package = snapshot("ahead");
  fs::remove_all(ahead_of_package / "packages" / "2.0");
  // The step behind has 2.0's files copied in before its list was replaced.
  fs::copy(current / "packages" / "2.0", behind / "packages" / "2.0", fs::copy_options::recursive);
  feed_.start();
  serve(0, ahead_of_package);
  serve(1, behind);
  serve(2, current);

  auto r = updater({}, VELMORA_MIRRORED_ROOTED_UPDATER_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "two");
  EXPECT_TRUE(client_started());
  EXPECT_EQ(read_bytes(data() / "key_list"), kept_by_hand(current));
  EXPECT_EQ(mirror_requests(1),
            "GET /packages/keys.minisig 200\n"
            "GET /packages/keys 200\n"
            "GET /packages/2.0/velmora-linux.zip.minisig 200\n");
  const std::string log = read_bytes(data() / "updater.log");
  EXPECT_NE(log.find("Package not fetched from mirror 2 of 3"), std::string::npos) << log;
  EXPECT_NE(log.find("Package fetched from mirror 3 of 3"), std::string::npos) << log;
}

// An install that has accepted serial 2 meets a mirror still on serial 1: that mirror gives way
// to the next instead of ending the update.
TEST_F(MirrorLag, AnOlderListOnOneMirrorGivesWayToTheNext) {
  list_keys({"--add", pub("A")});
  publish("2.0", "2026-12-01T10:00:00Z", key_file("A").string());
  const fs::path behind = snapshot("behind");
  list_keys({"--add", pub("B")});
  const fs::path current = snapshot("current");
  write_bytes(data() / "key_list", kept_by_hand(current));
  feed_.start();
  serve(0, behind);
  serve(1, current);
  serve(2, current);

  auto r = updater({}, VELMORA_MIRRORED_ROOTED_UPDATER_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "two");
  const std::string log = read_bytes(data() / "updater.log");
  EXPECT_NE(log.find("older than serial 2"), std::string::npos) << log;
  EXPECT_NE(log.find("Package fetched from mirror 2 of 3"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora
