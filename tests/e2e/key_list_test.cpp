// The programs built with a root key (velmora-updater-rooted, and velmora-updater-rooted-signed
// with the release key too) against a feed whose key list velmora-publish signs: a package is
// installed when a key of the newest valid list signed it; a list that is missing, not the root
// key's, expired or older than one accepted before refuses the update as a bad package does.

#include "feed/key_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/signed_feed.h"
#include "sign/minisign.h"
#include "sign/signed_key_list.h"
#include "support/datetime.h"
#include "test_support/run.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace sign = logic::sign;
using test_support::read_bytes;
using test_support::write_bytes;

const std::string kListUrl = std::string(e2e::kBase) + "/packages/keys";
const std::string kVersionsUrl = std::string(e2e::kBase) + "/v1/client/latestVersions/release";
const std::string kHeldBack =
    "; the server may be holding back newer releases, so nothing is installed";
constexpr const char* kLater = "2099-01-01T00:00:00Z";

// Package keys of the studio, made once for the test program.
const sign::SecretKey& package_key(char name) {
  static const sign::SecretKey keys[] = {sign::SecretKey::generate(), sign::SecretKey::generate(),
                                         sign::SecretKey::generate()};
  return keys[name - 'A'];
}

sign::SecretKey root_key() {
  return *sign::SecretKey::parse(read_bytes(VELMORA_TEST_ROOT_KEY));
}

std::string id_of(const sign::SecretKey& key) {
  return sign::key_id_text(key.id);
}

class KeyListFeed : public e2e::SignedFeed {
 public:
  fs::path list() const { return feed_dir() / "packages" / "keys"; }
  fs::path list_signature() const { return feed_dir() / "packages" / "keys.minisig"; }
  fs::path versions() const { return feed_dir() / "v1" / "client" / "latestVersions" / "release"; }
  fs::path versions_signature() const { return versions().string() + ".minisig"; }

  // Signs the version list with package key `name` under `comment`, as no publisher would.
  void write_versions_signature(char name, const std::string& comment) const {
    const std::string text = read_bytes(versions());
    sign::Hasher hasher;
    hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    write_bytes(versions_signature(),
                sign::sign(package_key(name), hasher.finish(), comment, "test").file_text());
  }

  // The secret key file of package key `name`, for velmora-publish add.
  fs::path key_file(char name) const {
    const fs::path path = tmp_.path() / (std::string(1, name) + ".key");
    if (!fs::exists(path)) write_bytes(path, package_key(name).file_text());
    return path;
  }

  // velmora-publish keys with the test root key, expiring long after the test.
  test_support::RunResult publish_keys(std::vector<std::string> changes,
                                       const std::string& expires = kLater) const {
    std::vector<std::string> args = {VELMORA_PUBLISH_EXE, "keys", feed_dir().string(), "--root",
                                     VELMORA_TEST_ROOT_KEY};
    args.insert(args.end(), changes.begin(), changes.end());
    args.insert(args.end(), {"--expires", expires});
    return test_support::run(args);
  }
  void list_keys(std::vector<std::string> changes) const {
    auto r = publish_keys(std::move(changes));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static std::string pub(char name) { return package_key(name).public_key().encoded(); }
  // velmora-publish versions: the version list signed again by package key `name`.
  test_support::RunResult sign_versions(char name, const std::string& expires = kLater) const {
    return test_support::run({VELMORA_PUBLISH_EXE, "versions", feed_dir().string(), "--key",
                              key_file(name).string(), "--expires", expires});
  }
  void versions_by(char name) const {
    auto r = sign_versions(name);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Writes the list of `keys` signed by `signer` under `comment`, as no publisher would.
  void write_list(const std::vector<char>& keys, const sign::SecretKey& signer,
                  const std::string& comment) const {
    std::vector<sign::PublicKey> listed;
    for (const char name : keys) listed.push_back(package_key(name).public_key());
    const std::string text = sign::key_list_text(listed);
    sign::Hasher hasher;
    hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    write_bytes(list(), text);
    write_bytes(list_signature(), sign::sign(signer, hasher.finish(), comment, "test").file_text());
  }

  // The kept file for the list published now: its first line, the signature file and the list,
  // as they lie on the server.
  std::string kept_by_hand() const {
    return "velmora key list 1\n" + read_bytes(list_signature()) + read_bytes(list());
  }

  test_support::RunResult rooted(std::vector<std::string> args,
                                 const char* exe = VELMORA_ROOTED_UPDATER_EXE) {
    return updater(std::move(args), exe);
  }
};

// The studio rotates its package key: 2.0, signed by A, installs while the list names A; once a
// list names B alone, 3.0 signed by A is refused and 3.0 signed by B installs. Each accepted list
// is kept in the data folder, through a temporary file and a rename, in place of a kept file
// that does not read.
TEST_F(KeyListFeed, ARotatedKeyIsTrustedOnceListedAndRefusedOnceRemoved) {
  publish("2.0", "2026-12-01T10:00:00Z", key_file('A').string());
  list_keys({"--add", pub('A')});
  write_bytes(data() / "key_list", "velmora key list 1\ndamaged\n");
  feed_.start();

  auto r = rooted({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "two");
  EXPECT_TRUE(client_started());
  EXPECT_EQ(feed_.requests(),
            "GET /v1/client/latestVersions/release 200\n"
            "GET /v1/client/latestVersions/release.minisig 200\n"
            "GET /packages/keys.minisig 200\n"
            "GET /packages/keys 200\n"
            "GET /packages/2.0/velmora-linux.zip.minisig 200\n"
            "GET /packages/2.0/velmora-linux.zip 200\n"
            "GET /packages/2.0/velmora-linux.zip.pieces 404\n");
  const auto kept = [this] { return kept_by_hand(); };
  EXPECT_EQ(read_bytes(data() / "key_list"), kept());
  EXPECT_FALSE(fs::exists(data() / "key_list.tmp"));
  const std::string first_list = kept();

  list_keys({"--add", pub('B'), "--remove", pub('A'), "--force"});
  publish("3.0", "2026-12-15T10:00:00Z", key_file('A').string());
  // The list itself signed by a listed key: what is refused is the package.
  versions_by('B');
  const std::string info = read_bytes(info_file());
  fs::remove(client_log());
  r = rooted({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to verify update:\nthe signature was made by another key (key ID " +
                       id_of(package_key('A')) + "; the trusted key's ID is " +
                       id_of(package_key('B')) + ")\n");
  EXPECT_EQ(read_bytes(info_file()), info);
  EXPECT_FALSE(fs::exists(data() / "updates" / "velmora-3.0.zip"));
  EXPECT_FALSE(client_started());
  // No package verified under the new list yet: the list kept is still the one that bore one out.
  EXPECT_EQ(read_bytes(data() / "key_list"), first_list);

  publish("3.0", "2026-12-15T10:00:00Z", key_file('B').string());
  r = rooted({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_bytes(data() / "updates" / "velmora-3.0.zip") == read_bytes(package("3.0")));
  EXPECT_TRUE(client_started());
  EXPECT_EQ(read_bytes(data() / "key_list"), kept());
}

// With the release key built in too, a package that it signed is accepted beside the list's keys;
// the list is still needed.
TEST_F(KeyListFeed, TheReleaseKeyIsTrustedBesideTheList) {
  publish("2.0", "2026-12-01T10:00:00Z");
  feed_.start();
  auto r = rooted({}, VELMORA_ROOTED_SIGNED_UPDATER_EXE);
  expect_refused(r, "no key list signature at " + kListUrl + ".minisig (HTTP status 404)");

  list_keys({"--add", pub('A')});
  r = rooted({}, VELMORA_ROOTED_SIGNED_UPDATER_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(client_started());
}

struct ListCase {
  const char* name;
  // Changes the feed, in which 2.0 is signed with package key A and no list is published yet.
  std::function<void(KeyListFeed&)> prepare;
  // After "Failed to verify update:\n". {URL} stands for the list's URL, {ROOT} and {A} to {C}
  // for the key IDs of the root key and the package keys, {NOW} for the time the updater read,
  // {VERSIONS} for the version list's URL and {HELD} for the end of a version list's refusal.
  std::string reason;
};

void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

class KeyListRefusal : public KeyListFeed, public ::testing::WithParamInterface<ListCase> {};

TEST_P(KeyListRefusal, EndsWithStatusOneAndLeavesEverythingAsItWas) {
  const ListCase& c = GetParam();
  publish("2.0", "2026-12-01T10:00:00Z", key_file('A').string());
  feed_.start();
  c.prepare(*this);
  write_bytes(data() / "updates" / "velmora-2.0.zip", "stale");
  const std::string kept = fs::exists(data() / "key_list") ? read_bytes(data() / "key_list") : "";

  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto r = rooted({});
  const auto after = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
  std::smatch now;
  std::regex_search(r.err, now, std::regex("clock says ([^)]*)\\)"));
  std::string reason = c.reason;
  const std::pair<std::string, std::string> fields[] = {{"{URL}", kListUrl},
                                                        {"{VERSIONS}", kVersionsUrl},
                                                        {"{HELD}", kHeldBack},
                                                        {"{ROOT}", id_of(root_key())},
                                                        {"{A}", id_of(package_key('A'))},
                                                        {"{B}", id_of(package_key('B'))},
                                                        {"{C}", id_of(package_key('C'))},
                                                        {"{NOW}", now.empty() ? "" : now[1].str()}};
  for (const auto& [field, value] : fields) {
    for (auto at = reason.find(field); at != std::string::npos; at = reason.find(field)) {
      reason.replace(at, field.size(), value);
    }
  }
  // The time the updater read is the time of the run.
  if (!now.empty()) {
    const auto read = support::DateTime::parse_rfc3339(now[1].str());
    ASSERT_TRUE(read) << now[1];
    EXPECT_GE(read->instant().seconds, before.time_since_epoch().count()) << now[1];
    EXPECT_LE(read->instant().seconds, after.time_since_epoch().count()) << now[1];
  }
  expect_refused(r, reason);
  // What was kept stays, even when the list is accepted and the package is what is refused: a list
  // is kept only once a package has verified under it.
  EXPECT_EQ(fs::exists(data() / "key_list") ? read_bytes(data() / "key_list") : "", kept);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyListRefusal,
    ::testing::Values(
        ListCase{"NoList", [](KeyListFeed&) {},
                 "no key list signature at {URL}.minisig (HTTP status 404)"},
        ListCase{"NoListBesideItsSignature",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('A')});
                   fs::remove(f.list());
                 },
                 "no key list at {URL} (HTTP status 404)"},
        ListCase{"SignedByAReleaseKeyInsteadOfTheRoot",
                 [](KeyListFeed& f) {
                   f.write_list({'A'}, package_key('A'),
                                "velmora-keys serial=1 expires=2099-01-01T00:00:00Z");
                 },
                 "the key list at {URL} was signed by another key than the root key (key ID {A}; "
                 "the root key's ID is {ROOT})"},
        ListCase{"Expired",
                 [](KeyListFeed& f) {
                   f.write_list({'A'}, root_key(),
                                "velmora-keys serial=1 expires=2026-01-01T00:00:00Z");
                 },
                 "the key list at {URL} expired at 2026-01-01T00:00:00+00:00 (this computer's "
                 "clock says {NOW})"},
        ListCase{"RolledBackToALowerSerial",
                 [](KeyListFeed& f) {
                   // This install has kept serial 2 (a package verified under it).
                   f.list_keys({"--add", KeyListFeed::pub('A')});
                   const std::string first = read_bytes(f.list());
                   const std::string first_signature = read_bytes(f.list_signature());
                   f.list_keys({"--add", KeyListFeed::pub('B')});
                   write_bytes(f.data() / "key_list", f.kept_by_hand());
                   write_bytes(f.list(), first);
                   write_bytes(f.list_signature(), first_signature);
                 },
                 "the key list at {URL} has serial 1, older than serial 2 that this install has "
                 "accepted before"},
        ListCase{"ChangedAfterItWasSigned",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('B')});
                   write_bytes(f.list(), read_bytes(f.list()) + KeyListFeed::pub('A') + "\n");
                 },
                 "the key list at {URL} does not match its signature"},
        ListCase{"RootSignatureOfSomethingElse",
                 [](KeyListFeed& f) {
                   f.write_list({'A'}, root_key(),
                                "velmora tag=2.0 created_at=2026-12-01T10:00:00Z platform=linux "
                                "size=1");
                 },
                 "the key list at {URL} has the trusted comment \"velmora tag=2.0 "
                 "created_at=2026-12-01T10:00:00Z platform=linux size=1\", which does not describe "
                 "a key list: it is not \"velmora-keys\""},
        ListCase{"PackageKeyNotListed",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('B')});
                   f.versions_by('B');
                 },
                 "the signature was made by another key (key ID {A}; the trusted key's ID is {B})"},
        ListCase{"PackageKeyNotAmongSeveral",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('B'), "--add", KeyListFeed::pub('C')});
                   f.versions_by('C');
                 },
                 "the signature was made by a key that is not trusted (key ID {A}; the trusted "
                 "keys' IDs are {B}, {C})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The publisher keeps the list the root key's and whole: every refusal leaves both files as they
// were; each list it writes has the next serial and verifies with Debian's minisign.
TEST_F(KeyListFeed, PublishingTheListRefusesWhatWouldBreakIt) {
  list_keys({"--add", pub('A')});
  list_keys({"--add", pub('B'), "--remove", id_of(package_key('A'))});
  const std::string listed = read_bytes(list());
  const std::string signed_as = read_bytes(list_signature());
  EXPECT_EQ(listed, pub('B') + "\n");
  auto r = test_support::run(
      {"/usr/bin/minisign", "-V", "-P", root_key().public_key().encoded(), "-m", list().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("velmora-keys serial=2 expires=2099-01-01T00:00:00Z"), std::string::npos)
      << r.out;

  struct Case {
    std::vector<std::string> changes;
    std::string expires;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--add", pub('B')}, kLater, "the list names key " + id_of(package_key('B')) + " already"},
      {{"--remove", pub('A')}, kLater, "the list names no key " + pub('A')},
      {{"--remove", pub('B')}, kLater, "the list would name no key"},
      {{"--add", root_key().public_key().encoded()},
       kLater,
       "the root key signs the key list only"},
      {{"--add", pub('C')}, "2020-01-01T00:00:00Z", "--expires must lie in the future"},
      {{"--add", pub('C')}, "2099-01-01", "--expires must be an RFC 3339 date-time"},
      {{"--add", "not a key"}, kLater, "--add not a key: the public key is"},
  };
  for (const Case& c : cases) {
    r = publish_keys(c.changes, c.expires);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(list()), listed);
    EXPECT_EQ(read_bytes(list_signature()), signed_as);
  }
  // Another root key's list is not continued.
  write_list({'A'}, package_key('C'), "velmora-keys serial=7 expires=2099-01-01T00:00:00Z");
  r = publish_keys({"--add", pub('B')});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("was signed by another key than the root key"), std::string::npos) << r.err;
  write_bytes(list(), listed);
  write_bytes(list_signature(), signed_as);
  EXPECT_EQ(publish_keys({"--add", pub('C')}).status, 0);
  EXPECT_EQ(read_bytes(list()), pub('B') + "\n" + pub('C') + "\n");
}

// The version list of a rooted build: each list that the updater must not take (it may be one a
// server holds back) ends the run as a refused key list does.
INSTANTIATE_TEST_SUITE_P(
    VersionList, KeyListRefusal,
    ::testing::Values(
        ListCase{"NoSignature",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('A')});
                   fs::remove(f.versions_signature());
                 },
                 "no version list signature at {VERSIONS}.minisig (HTTP status 404){HELD}"},
        ListCase{"SignedByAKeyNotListed",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('A')});
                   f.versions_by('B');
                 },
                 "the version list at {VERSIONS} was signed by key {B}, which neither the key "
                 "list nor this build names{HELD}"},
        ListCase{"Expired",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('A')});
                   f.write_versions_signature(
                       'A', "velmora-versions serial=9 expires=2026-01-01T00:00:00Z");
                 },
                 "the version list at {VERSIONS} expired at 2026-01-01T00:00:00+00:00 (this "
                 "computer's clock says {NOW}){HELD}"},
        ListCase{"LowerSerialThanKept",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('A')});
                   write_bytes(f.data() / "versions_serial", "7\n");
                 },
                 "the version list at {VERSIONS} has serial 1, older than serial 7 that this "
                 "install has accepted before{HELD}"},
        ListCase{"ChangedAfterSigning",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('A')});
                   write_bytes(f.versions(), read_bytes(f.versions()) + " ");
                 },
                 "the version list at {VERSIONS} does not match its signature{HELD}"},
        ListCase{"AKeyListsTrustedComment",
                 [](KeyListFeed& f) {
                   f.list_keys({"--add", KeyListFeed::pub('A')});
                   f.write_versions_signature('A',
                                              "velmora-keys serial=9 expires=2099-01-01T00:00:00Z");
                 },
                 "the version list at {VERSIONS} has the trusted comment \"velmora-keys serial=9 "
                 "expires=2099-01-01T00:00:00Z\", which does not describe a version list: it is "
                 "not \"velmora-versions\"{HELD}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A good list installs and raises the serial kept in the data folder; a client that is current
// still checks the list, so a list that expired holds no install silently; velmora-publish
// versions signs it again, one serial higher, and the next run takes it.
TEST_F(KeyListFeed, TheVersionListIsKeptFreshByItsSerialAndExpiry) {
  publish("2.0", "2026-12-01T10:00:00Z", key_file('A').string());
  list_keys({"--add", pub('A')});
  write_bytes(data() / "versions_serial", "1\n");
  feed_.start();
  auto r = rooted({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(client_started());
  EXPECT_EQ(read_bytes(data() / "versions_serial"), "1\n");

  versions_by('A');
  r = rooted({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "versions_serial"), "2\n");
  EXPECT_FALSE(fs::exists(data() / "versions_serial.tmp"));

  // The list expired; the client is current, yet the run ends with the reason.
  write_versions_signature('A', "velmora-versions serial=5 expires=2026-01-01T00:00:00Z");
  fs::remove(client_log());
  r = rooted({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the version list at " + kVersionsUrl + " expired at"), std::string::npos)
      << r.err;
  EXPECT_FALSE(client_started());
  EXPECT_EQ(read_bytes(data() / "versions_serial"), "2\n");

  // The publisher refuses an expiry in the past, and signs the list again one serial higher.
  EXPECT_EQ(sign_versions('A', "2026-01-01T00:00:00Z").status, 1);
  versions_by('A');
  EXPECT_NE(read_bytes(versions_signature())
                .find("velmora-versions serial=6 expires=" + std::string(kLater)),
            std::string::npos);
  r = rooted({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(client_started());
  EXPECT_EQ(read_bytes(data() / "versions_serial"), "6\n");
}

}  // namespace
}  // namespace velmora
