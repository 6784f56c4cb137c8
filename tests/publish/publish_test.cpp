// The publishing tool's command line and the guard rails of add, rollout, keys and keygen: each
// refusal names what is wrong and leaves the feed as it was.

#include <chrono>
#include <nlohmann/json.hpp>

#include "publish/publish_feed.h"
#include "support/datetime.h"

namespace velmora::publish_test {
namespace {

using nlohmann::json;

constexpr const char* kLater = "2099-01-01T00:00:00Z";

TEST(PublishCommandLine, HelpAndVersionOnStandardOutputUsageMistakesWithStatus2) {
  auto r = publish({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* command : {"keygen", "add", "rollout", "versions", "verify", "keys"}) {
    EXPECT_NE(r.out.find(std::string("velmora-publish ") + command + " "), std::string::npos)
        << r.out;
    auto one = publish({command, "--help"});
    EXPECT_EQ(one.status, 0) << command;
    EXPECT_TRUE(one.out.starts_with(std::string("usage: velmora-publish ") + command + " "))
        << one.out;
    EXPECT_EQ(one.err, "");
  }
  EXPECT_NE(r.out.find("exit status: 0 done"), std::string::npos) << r.out;
  r = publish({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("velmora-publish ") + VELMORA_PUBLISH_VERSION + "\n");

  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Case& c :
       {Case{{}, "usage: velmora-publish keygen"}, Case{{"publish"}, "unknown command publish"},
        Case{{"verify", "feed", "--public-keys", "k"}, "unknown option --public-keys"},
        Case{{"verify", "feed"}, "needs --public-key or --root-public-key"},
        Case{{"rollout", "feed", "--tag"}, "--tag needs a value"},
        Case{{"rollout", "feed", "--fraction", "1"}, "--tag is missing"},
        Case{{"rollout", "feed", "--tag", "1", "--tag", "2"}, "given twice"}}) {
    r = publish(c.args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// keygen makes both files or neither: an existing secret or public key file is never replaced.
TEST_F(Studio, KeygenNeverReplacesAFile) {
  write_bytes(root() / "old.pub", "the studio's public key");
  write_bytes(root() / "old.key", "the studio's secret key");
  struct Case {
    std::string secret, pub;
    std::string existing;
  };
  for (const Case& c :
       {Case{"new.key", "old.pub", "old.pub"}, Case{"old.key", "new.pub", "old.key"},
        Case{"old.key", "old.pub", "old.key"}}) {
    const auto before = test_support::snapshot(root());
    auto r = publish(
        {"keygen", (root() / c.secret).string(), "--public-key", (root() / c.pub).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmora-publish: " + (root() / c.existing).string() +
                         " exists already: keygen never replaces a file\n");
    EXPECT_EQ(test_support::snapshot(root()), before);
  }
  auto r = publish(
      {"keygen", (root() / "new.key").string(), "--public-key", (root() / "new.pub").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(logic::sign::PublicKey::parse(read_bytes(root() / "new.pub"))->encoded() + "\n", r.out);
}

// A client folder without the platform's executable at its root is not published.
TEST_F(Studio, AddRefusesAClientWithoutThePlatformsExecutable) {
  for (const std::string platform : {"linux", "windows"}) {
    const std::string exe = platform == "linux" ? "velmora.x86_64" : "velmora.exe";
    fs::rename(client(platform) / exe, client(platform) / "data" / exe);
    auto r = add("1.0", "2026-11-01T10:00:00Z", {}, platform);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmora-publish: " + client(platform).string() + " has no " + exe +
                         " at its root: a " + platform +
                         " player's install could not start the game\n");
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{}));
    fs::rename(client(platform) / "data" / exe, client(platform) / exe);
  }
  // The Linux client is no Windows client.
  fs::remove(client("windows") / "velmora.exe");
  fs::copy_file(client("linux") / "velmora.x86_64", client("windows") / "velmora.x86_64");
  EXPECT_EQ(add("1.0", "2026-11-01T10:00:00Z", {}, "windows").status, 1);
  added("1.0", "2026-11-01T10:00:00Z");
}

// A tag keeps what it was published with: other content needs --replace, and even that is
// refused for the newest listed release. The same content is signed again (a new key).
TEST_F(Studio, AddPublishesNoTagTwice) {
  added("1.0", "2026-11-01T10:00:00Z");
  added("2.0", "2026-12-01T10:00:00Z");
  const auto published = tree();
  write_bytes(client() / "data" / "version.txt", "other");
  for (const std::string tag : {"1.0", "2.0"}) {
    const std::string created = tag == "1.0" ? "2026-11-01T10:00:00Z" : "2026-12-01T10:00:00Z";
    auto r = add(tag, created);
    EXPECT_EQ(r.status, 1) << tag;
    if (tag == "1.0") {
      EXPECT_EQ(r.err.substr(r.err.find("velmora-publish: 1.0")),
                "velmora-publish: 1.0 has a linux package with other content already (" +
                    package("1.0").string() + "): give --replace to mean it\n");
    }
    EXPECT_EQ(tree(), published);
  }
  auto r = add("2.0", "2026-12-01T10:00:00Z", {"--replace"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("velmora-publish: 2.0 is the newest listed release, which players may be "
                       "downloading now: publish the new content under a new tag\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tree(), published);

  added("1.0", "2026-11-01T10:00:00Z", {"--replace"});
  EXPECT_NE(read_bytes(package("1.0")), published.at("packages/1.0/velmora-linux.zip").substr(9));
  EXPECT_EQ(listed(),
            json::parse(published.at("v1/client/latestVersions/release").substr(9))["data"]);

  // 2.0's same bytes signed by another key: the package stays, the signature is the new key's.
  write_bytes(client() / "data" / "version.txt", "one");
  const std::string package_bytes = read_bytes(package("2.0"));
  added("2.0", "2026-12-01T10:00:00Z", {}, "linux", "next");
  EXPECT_EQ(read_bytes(package("2.0")), package_bytes);
  EXPECT_EQ(logic::sign::Signature::parse(read_bytes(signature(package("2.0"))))->key_id,
            secret("next").id);
}

// A new release comes after the newest listed one; a listed tag keeps its time.
TEST_F(Studio, AddRefusesATimeThatWouldReachNoOne) {
  added("2.0", "2026-12-01T10:00:00Z");
  const auto published = tree();
  struct Case {
    std::string tag, created_at, says;
  };
  for (const Case& c :
       {Case{"1.5", "2026-11-30T10:00:00Z",
             "--created-at 2026-11-30T10:00:00Z is not after 2026-12-01T10:00:00Z, the time of "
             "the newest listed release 2.0: players are offered the newest by time, so 1.5 "
             "would reach no one"},
        Case{"2.1", "2026-12-01T11:00:00+01:00",
             "is not after 2026-12-01T10:00:00Z, the time of the newest listed release 2.0: "
             "players are offered the newest by time, so 2.1 would reach no one"},
        Case{"2.0", "2026-12-02T10:00:00Z",
             "2.0 is listed with created_at 2026-12-01T10:00:00Z: its packages must carry that "
             "time (a new release needs a new tag)"}}) {
    auto r = add(c.tag, c.created_at);
    EXPECT_EQ(r.status, 1) << c.tag;
    EXPECT_NE(r.err.find(c.says + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(tree(), published);
  }
  // The same instant written otherwise is the listed time.
  added("2.0", "2026-12-01T11:00:00+01:00", {}, "windows");
  added("2.1", "2026-12-01T10:00:01Z", {}, "linux");
}

// On a feed that serves both platforms a release is listed once both have its package (or at
// once with --partial); a platform's package added to a listed release fills it in.
TEST_F(Studio, AddLeavesNoPlatformWithoutAPackage) {
  added("1.0", "2026-11-01T10:00:00Z");
  added("1.0", "2026-11-01T10:00:00Z", {}, "windows");  // listed already: fills it in
  EXPECT_EQ(listed().size(), 1u);

  auto r = add("2.0", "2026-12-01T10:00:00Z");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2.0 is not listed yet: the feed serves windows too; add that package "
                       "with the same --tag and --created-at and it is listed (--partial lists "
                       "it now)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(package("2.0")));
  EXPECT_EQ(listed().size(), 1u);
  r = add("2.0", "2026-12-02T10:00:00Z", {}, "windows");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("another platform's package of 2.0 carries created_at "
                       "2026-12-01T10:00:00Z: the packages of one release carry the same time"),
            std::string::npos)
      << r.err;
  added("2.0", "2026-12-01T10:00:00Z", {}, "windows");
  ASSERT_EQ(listed().size(), 2u);
  EXPECT_EQ(listed()[1]["tag"], "2.0");

  added("3.0", "2027-01-01T10:00:00Z", {"--partial", "--rollout", "0.5"}, "windows");
  EXPECT_EQ(listed()[2],
            (json{{"tag", "3.0"}, {"created_at", "2027-01-01T10:00:00Z"}, {"rollout", 0.5}}));
  // A package added to a staged release keeps its share.
  added("3.0", "2027-01-01T10:00:00Z", {}, "linux");
  EXPECT_EQ(listed()[2]["rollout"], 0.5);
}

// --dry-run says what would change and changes nothing; --json gives the same as one object.
TEST_F(Studio, DryRunChangesNothing) {
  added("1.0", "2026-11-01T10:00:00Z", {"--rollout", "0.25"});
  fs::path list = root() / "keys-feed";
  const auto before = tree();
  write_bytes(client() / "data" / "version.txt", "two");

  auto r = add("2.0", "2026-12-01T10:00:00Z", {"--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("a player with")),
            "dry run, nothing changed; add would:\n  write " + package("2.0").string() + " (" +
                r.out.substr(r.out.find(" (") + 2, r.out.find(" bytes") - r.out.find(" (") - 2) +
                " bytes)\n  list 2.0 in " + versions().string() +
                ", offered to 100% of installs\n");
  EXPECT_NE(r.out.find("a player with 1.0 downloads "), std::string::npos) << r.out;
  EXPECT_EQ(tree(), before);

  r = add("2.0", "2026-12-01T10:00:00Z", {"--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json report = json::parse(r.out);
  EXPECT_EQ(report["dry_run"], true);
  EXPECT_EQ(report["listed"], true);
  EXPECT_EQ(report["package"], package("2.0").string());
  EXPECT_EQ(report["estimate"]["previous"], "1.0");
  EXPECT_GT(report["estimate"]["fetched"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(report["estimate"]["size"], report["size"]);
  EXPECT_EQ(tree(), before);

  r = publish({"rollout", feed().string(), "--tag", "1.0", "--fraction", "0", "--dry-run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "dry run, nothing changed; rollout would leave 1.0 halted: no new install "
            "takes it, none that has it goes back\n");
  EXPECT_EQ(tree(), before);

  r = publish({"keys", feed().string(), "--root", key("root").string(), "--add",
               pub("studio").string(), "--expires", kLater, "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dry run, nothing changed; keys would publish serial 1, expires " +
                       std::string(kLater) + ": " + logic::sign::key_id_text(secret("studio").id) +
                       "\n");
  EXPECT_EQ(tree(), before);
}

// rollout says what it did; 0 halts a staged release (the updater's side is the e2e suite's).
TEST_F(Studio, RolloutReportsAndHalts) {
  added("1.0", "2026-11-01T10:00:00Z", {"--rollout", "0.1"});
  struct Case {
    std::string fraction;
    json listed_as;  // null: no "rollout" member
    std::string says;
  };
  for (const Case& c : {Case{"0.5", 0.5, "1.0 offered to 50% of installs\n"},
                        Case{"0", 0,
                             "1.0 halted: no new install takes it, none that has it "
                             "goes back\n"},
                        Case{"1", nullptr, "1.0 offered to 100% of installs\n"}}) {
    auto r = publish({"rollout", feed().string(), "--tag", "1.0", "--fraction", c.fraction});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.says);
    if (c.listed_as.is_null()) {
      EXPECT_FALSE(listed()[0].contains("rollout"));
    } else {
      EXPECT_EQ(listed()[0]["rollout"], c.listed_as);
    }
  }
  const auto before = tree();
  for (const char* refused : {"-0.1", "1.5", "half", "nan", "0.5x"}) {
    auto r = publish({"rollout", feed().string(), "--tag", "1.0", "--fraction", refused});
    EXPECT_EQ(r.status, 1) << refused;
    EXPECT_NE(r.err.find("the rollout fraction must be a number from 0 to 1"), std::string::npos);
  }
  EXPECT_EQ(tree(), before);
}

// Every change of the version list by add, rollout (with --key) and revert signs it, one serial
// higher, expiring 30 days on or at --expires; versions signs it again on its own; a rollout
// without a key leaves the old signature (and its serial) and says so.
TEST_F(Studio, EveryChangeSignsTheVersionList) {
  namespace sign = velmora::logic::sign;
  const fs::path signature = versions().string() + ".minisig";
  const auto pub_key = [this] { return *sign::PublicKey::parse(read_bytes(pub("studio"))); };
  // The trusted comment of the signature, checked to be the studio key's over the list.
  const auto signed_comment = [&]() -> std::string {
    auto parsed = sign::Signature::parse(read_bytes(signature));
    if (!parsed) return "unreadable: " + parsed.error();
    const std::string text = read_bytes(versions());
    sign::Hasher hasher;
    hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!sign::verify_comment(pub_key(), *parsed) ||
        !sign::verify_hash(pub_key(), *parsed, hasher.finish())) {
      return "does not match";
    }
    return parsed->trusted_comment;
  };
  const std::string later = "2099-01-01T00:00:00Z";
  added("1.0", "2026-11-01T10:00:00Z", {"--expires", later});
  EXPECT_EQ(signed_comment(), "velmora-versions serial=1 expires=" + later);

  auto r = publish({"rollout", feed().string(), "--tag", "1.0", "--fraction", "0.5", "--key",
                    key("studio").string(), "--expires", later});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(signed_comment(), "velmora-versions serial=2 expires=" + later);

  r = publish({"rollout", feed().string(), "--tag", "1.0", "--fraction", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(signed_comment(), "does not match");
  EXPECT_NE(r.err.find("the version list's signature no longer matches"), std::string::npos);

  r = publish({"versions", feed().string(), "--key", key("studio").string(), "--expires", later});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "version list serial 3, expires " + later + "\n");
  EXPECT_EQ(signed_comment(), "velmora-versions serial=3 expires=" + later);

  r = publish({"revert", feed().string(), "--tag", "1.1", "--from", "1.0", "--key",
               key("studio").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without --expires: 30 days from now.
  const std::string comment = signed_comment();
  ASSERT_TRUE(comment.starts_with("velmora-versions serial=4 expires=")) << comment;
  const auto expires =
      velmora::support::DateTime::parse_rfc3339(comment.substr(comment.find("expires=") + 8));
  ASSERT_TRUE(expires);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_GT(expires->instant().seconds, now + 29 * 86400);
  EXPECT_LE(expires->instant().seconds, now + 30 * 86400);

  // An expiry that is not a future date-time changes nothing.
  const auto before = tree();
  for (const char* refused : {"2020-01-01T00:00:00Z", "tomorrow"}) {
    r = publish(
        {"versions", feed().string(), "--key", key("studio").string(), "--expires", refused});
    EXPECT_EQ(r.status, 1) << refused;
    EXPECT_NE(r.err.find("--expires must"), std::string::npos) << r.err;
  }
  EXPECT_EQ(tree(), before);
}

// Long work says what it does on standard error; standard output keeps the result alone.
TEST_F(Studio, AddReportsProgressOnStandardError) {
  auto r = add("1.0", "2026-11-01T10:00:00Z");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, package("1.0").string() + "\n");
  EXPECT_NE(r.err.find("velmora-publish: packing " + client().string() + "\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("velmora-publish: packed 100%\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("velmora-publish: signing " + package("1.0").string() + "\n"),
            std::string::npos)
      << r.err;
}

// keys: a key that signed a listed release is removed only with --force; the wrong root key is
// told as such, with what to check.
TEST_F(Studio, KeysGuardTheListedReleasesAndTheRootKey) {
  added("1.0", "2026-11-01T10:00:00Z", {}, "linux", "old");
  const auto keys = [this](std::vector<std::string> more, const std::string& root = "root") {
    std::vector<std::string> args = {"keys",      feed().string(), "--root", key(root).string(),
                                     "--expires", kLater};
    args.insert(args.end(), more.begin(), more.end());
    return publish(args);
  };
  ASSERT_EQ(keys({"--add", pub("old").string()}).status, 0);
  ASSERT_EQ(keys({"--add", pub("new").string()}).status, 0);
  const auto before = tree();
  const std::string old_id = logic::sign::key_id_text(secret("old").id);
  auto r = keys({"--remove", pub("old").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velmora-publish: key " + old_id +
                       " signed the listed 1.0 (linux): players are refused these once it is off "
                       "the list; sign them again with a listed key first (add --key), or give "
                       "--force to mean it\n");
  EXPECT_EQ(tree(), before);

  r = keys({"--add", pub("other").string()}, "other-root");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(it is signed by key " + logic::sign::key_id_text(secret("root").id) +
                       ", --root is " + logic::sign::key_id_text(secret("other-root").id) +
                       "): check that --root is the feed's root key, the one whose public key "
                       "the updater is built with (VELMORA_ROOT_PUBLIC_KEY)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("move"), std::string::npos) << r.err;
  EXPECT_EQ(tree(), before);

  // Signed again by the new key, 1.0 no longer holds the old one.
  added("1.0", "2026-11-01T10:00:00Z", {}, "linux", "new");
  r = keys({"--remove", pub("old").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  added("2.0", "2026-12-01T10:00:00Z", {}, "linux", "new");
  r = keys({"--remove", pub("new").string(), "--add", pub("next").string(), "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "serial 4, expires " + std::string(kLater) + ": " +
                       logic::sign::key_id_text(secret("next").id) + "\n");
}

}  // namespace
}  // namespace velmora::publish_test
