// verify as a CI step: status 1 with the reason for anything a player would fail on, 0 with
// warnings for what needs doing soon, and the same report as JSON.

#include <zip.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "publish/publish_feed.h"
#include "sign/signed_key_list.h"

namespace velmora::publish_test {
namespace {

using nlohmann::json;
namespace sign = logic::sign;

// The time that many days from now in the form --expires and the signed comments use; a negative
// count gives a past time. gmtime_r yields UTC, which the literal Z claims.
std::string in_days(int days) {
  const auto at = std::chrono::system_clock::now() + std::chrono::hours(24 * days);
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The hash that sign::sign takes, over all of the bytes. It must be computed from exactly what is
// written to disk, or the signature does not match.
sign::Hash hash_of(std::string_view bytes) {
  sign::Hasher hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return hasher.finish();
}

// Adds to Studio the means to write the key list and the version list directly, so a test can set
// up states that the tool's own commands would refuse, such as an expired key list.
class Verify : public Studio {
 public:
  // The key list naming `keys`, signed by `signer` with this serial and expiry, as no publisher
  // would write some of them.
  void write_list(const std::vector<std::string>& keys, const std::string& signer,
                  const std::string& serial, const std::string& expires) {
    std::vector<sign::PublicKey> listed;
    // secret() makes a missing pair, so any name will do. The order of `keys` is kept, and verify
    // reports the ids in that order.
    for (const std::string& name : keys) listed.push_back(secret(name).public_key());
    const std::string text = sign::key_list_text(listed);
    // write_file also creates the packages folder, which the signature written next relies on.
    write_file(feed() / "packages" / "keys", text);
    // Serial and expiry are not in the list's text but in the signature's trusted comment. They
    // are passed as strings, so that even the largest serial goes in digit for digit.
    write_bytes(feed() / "packages" / "keys.minisig",
                sign::sign(secret(signer), hash_of(text),
                           "velmora-keys serial=" + serial + " expires=" + expires, "test")
                    .file_text());
  }
  // Replaces the version list alone: packages and signatures stay as they are.
  void set_list(const json& data) const { write_file(versions(), json{{"data", data}}.dump()); }
};

// What is not a feed fails with its reason, whatever the keys.
TEST_F(Verify, AnythingThatIsNotAFeedFails) {
  key("studio");
  struct Case {
    const char* name;
    std::function<void(Verify&)> make;
    std::string says;
  };
  // {FEED} and {LIST} stand for paths known only at run time. Where `says` ends in a newline the
  // whole line is pinned; without one only its beginning is, since the rest is the parser's own
  // wording.
  const std::vector<Case> cases = {
      {"no folder", [](Verify&) {}, "FAILED feed: {FEED} is not a folder\n"},
      {"a file", [](Verify& v) { write_bytes(v.feed(), "x"); },
       "FAILED feed: {FEED} is not a folder\n"},
      {"an empty folder", [](Verify& v) { fs::create_directories(v.feed()); },
       "FAILED feed: {FEED} is not a feed: it has no version list at {LIST}\n"},
      {"a list that does not parse", [](Verify& v) { write_file(v.versions(), "{\"data\": ["); },
       "FAILED version list: it does not parse: "},
      {"a share too large for a number",
       [](Verify& v) {
         // 1e400 is beyond the largest double, about 1.8e308, so no json value could hold it: the
         // list has to be written as raw text.
         write_file(v.versions(), R"({"data": [{"tag": "1.0", "created_at": )"
                                  R"("2026-11-01T10:00:00Z", "rollout": 1e400}]})");
       },
       "FAILED version list: it does not parse: "},
      {"no data", [](Verify& v) { write_file(v.versions(), "{}"); },
       "FAILED version list: it has no \"data\" array: every player's update fails\n"},
      {"no release", [](Verify& v) { v.set_list(json::array()); },
       "FAILED version list: it lists no release: every player's update fails\n"},
      {"an entry without a time",
       [](Verify& v) {
         // The braces nest as array, object, member: the list becomes [{"tag":"1.0"}].
         v.set_list(json::array({{{"tag", "1.0"}}}));
       },
       "FAILED version list: the entry {\"tag\":\"1.0\"} has no tag and created_at strings: "
       "every player's update fails\n"},
      {"a release without any package",
       [](Verify& v) {
         // The entry itself is well formed. The feed was just cleared and nothing was added, so
         // the complaint is about the feed as a whole and not about one release.
         v.set_list(json::array({{{"tag", "1.0"}, {"created_at", "2026-11-01T10:00:00Z"}}}));
       },
       "FAILED feed: no listed release has a package\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key pair lies beside the feed, so it outlives this and serves all the cases.
    fs::remove_all(feed());
    c.make(*this);
    for (bool as_json : {false, true}) {
      std::vector<std::string> args = {"--public-key", pub("studio").string()};
      if (as_json) args.emplace_back("--json");
      auto r = verify(args);
      EXPECT_EQ(r.status, 1) << r.out;
      std::string says = c.says;
      for (auto [word, value] :
           {std::pair{"{FEED}", feed().string()}, std::pair{"{LIST}", versions().string()}}) {
        // Both placeholders are 6 characters long, hence the fixed length. Each occurs at most
        // once in a message, so replacing the first match is enough.
        if (auto at = says.find(word); at != std::string::npos) says.replace(at, 6, value);
      }
      if (as_json) {
        const json report = json::parse(r.out);
        EXPECT_EQ(report["ok"], false);
        // ASSERT, so that the lines below never index into an empty array.
        ASSERT_FALSE(report["checks"].empty());
        EXPECT_EQ(report["checks"][0]["status"], "failed");
        // Rebuilds the text report's line from the JSON members, so both forms are held to the
        // same wording. The rebuilt line has no newline, so `says` is cut at its first one.
        const std::string line = "FAILED " + report["checks"][0]["what"].get<std::string>() + ": " +
                                 report["checks"][0]["problem"].get<std::string>();
        EXPECT_TRUE(line.starts_with(says.substr(0, says.find('\n')))) << line;
      } else {
        EXPECT_TRUE(r.out.starts_with(says)) << r.out;
      }
    }
  }
}

// Each listed release on each platform the feed serves: the package, its signature by a key
// given, its size, and the client's executable at its root.
TEST_F(Verify, EveryReleaseOnEveryPlatformTheFeedServes) {
  added("1.0", "2026-11-01T10:00:00Z");
  added("1.0", "2026-11-01T10:00:00Z", {}, "windows");
  // By now the feed serves windows too, so without --partial 2.0 would stay unlisted and verify
  // would have no missing windows package to report.
  added("2.0", "2026-12-01T10:00:00Z", {"--partial"});
  auto r = verify({"--public-key", pub("studio").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ok 1.0 linux\nok 1.0 windows\nok 2.0 linux\nFAILED 2.0 windows: there is no "
            "package at " +
                package("2.0", "windows").string() +
                ": every player on windows fails on this release\n");
  added("2.0", "2026-12-01T10:00:00Z", {}, "windows");
  r = verify({"--public-key", pub("studio").string()});
  EXPECT_EQ(r.status, 0) << r.out;

  // A package without the executable, signed as the release: the signature is fine, the install
  // is not.
  const fs::path bare = package("2.0", "windows");
  // ZIP_CREATE opens an archive that exists and would keep its entries, velmora.exe among them;
  // removing it first gives an empty one.
  fs::remove(bare);
  int error = 0;
  zip_t* archive = zip_open(bare.c_str(), ZIP_CREATE, &error);
  ASSERT_NE(archive, nullptr);
  // The last argument 0 tells libzip not to free the buffer, which is a string literal.
  zip_source_t* source = zip_source_buffer(archive, "one", 3, 0);
  ASSERT_GE(zip_file_add(archive, "data/version.txt", source, 0), 0);
  // libzip writes the archive only on closing, so the bytes can be hashed and signed only after
  // this.
  ASSERT_EQ(zip_close(archive), 0);
  const std::string bytes = read_bytes(bare);
  // Signed by the studio's key with matching tag, time, platform and size, so that the missing
  // executable is the only thing left to fail on.
  write_bytes(signature(bare),
              sign::sign(secret("studio"), hash_of(bytes),
                         "velmora tag=2.0 created_at=2026-12-01T10:00:00Z platform=windows size=" +
                             std::to_string(bytes.size()),
                         "test")
                  .file_text());
  r = verify({"--public-key", pub("studio").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAILED 2.0 windows: the package has no velmora.exe at its root: a "
                       "player's install cannot start the game\n"),
            std::string::npos)
      << r.out;
  // The signature still belongs to the archive before, and this is no archive either. The check
  // below therefore pins only the start of the message, not which reason is given.
  write_bytes(bare, "not a zip");
  r = verify({"--public-key", pub("studio").string()});
  EXPECT_NE(r.out.find("FAILED 2.0 windows: the package is "), std::string::npos) << r.out;
}

// Rollout shares as the updater reads them: a number in (0, 1], or 0 for a halted release;
// anything else offers the release to no one and fails.
TEST_F(Verify, SharesOutsideTheRangeFail) {
  added("1.0", "2026-11-01T10:00:00Z");
  struct Case {
    json rollout;
    std::string says;  // empty: no line of its own
  };
  // nullptr becomes a JSON null, a member that is present but no number, and "0.5" a string:
  // neither counts as a share. The bounds 0 and 1 pass, 0 as halted.
  for (const Case& c :
       {Case{2,
             "FAILED 1.0: its rollout 2 is not a share in (0, 1]: the updater offers it to no "
             "install\n"},
        Case{-1, "FAILED 1.0: its rollout -1 is not a share in (0, 1]"},
        Case{"0.5",
             "FAILED 1.0: its rollout \"0.5\" is not a number: the updater offers it to "
             "no install\n"},
        Case{nullptr, "FAILED 1.0: its rollout null is not a number"},
        Case{0, "ok 1.0 halted: no new install takes it\n"}, Case{0.5, ""}, Case{1, ""}}) {
    SCOPED_TRACE(c.rollout.dump());
    set_list(json::array(
        {{{"tag", "1.0"}, {"created_at", "2026-11-01T10:00:00Z"}, {"rollout", c.rollout}}}));
    auto r = verify({"--public-key", pub("studio").string()});
    // The expected status follows from the message: 1 when it starts with FAILED, otherwise 0,
    // also for the halted release.
    EXPECT_EQ(r.status, c.says.starts_with("FAILED") ? 1 : 0) << r.out;
    // With an empty `says` the report must open with the package's line, which shows that an
    // ordinary share gets no line of its own.
    EXPECT_TRUE(r.out.starts_with(c.says + (c.says.empty() ? "ok 1.0 linux" : ""))) << r.out;
  }
}

// After a rotation the feed holds releases of two keys: any key given may have signed each, or
// any key on the key list under the root key; the list's state is reported with its expiry.
TEST_F(Verify, SignersGivenOrListedAndTheKeyListsState) {
  added("1.0", "2026-11-01T10:00:00Z", {}, "linux", "old");
  added("2.0", "2026-12-01T10:00:00Z", {}, "linux", "new");
  const std::string old_id = sign::key_id_text(secret("old").id);
  const std::string new_id = sign::key_id_text(secret("new").id);
  auto r = verify({"--public-key", pub("new").string()});
  EXPECT_EQ(r.status, 1);
  // The failure of 1.0 does not stop the run: 2.0 is still checked and reported after it.
  EXPECT_EQ(r.out, "FAILED 1.0 linux: it is signed by key " + old_id +
                       ", which is none of the keys given or listed\nok 2.0 linux\n");
  r = verify({"--public-key", pub("new").string(), "--public-key", pub("old").string()});
  EXPECT_EQ(r.status, 0) << r.out;

  const std::string root = pub("root").string();
  key("root");
  r = verify({"--root-public-key", root});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("FAILED key list: there is no ")) << r.out;

  // 200 days is outside the default warning period, so the list is reported as ok; the 10 days
  // used further down are inside it.
  const std::string later = in_days(200);
  write_list({"old", "new"}, "root", "3", later);
  r = verify({"--root-public-key", root});
  EXPECT_EQ(r.status, 0) << r.out;
  // The expiry is parsed and formatted again by the program's own DateTime, so the test does not
  // depend on in_days writing it the same way.
  EXPECT_EQ(r.out, "ok key list serial 3, expires " +
                       support::DateTime::parse_rfc3339(later)->to_rfc3339() + ", keys " + old_id +
                       " " + new_id + "\nok 1.0 linux\nok 2.0 linux\n");
  r = verify({"--root-public-key", root, "--json"});
  const json report = json::parse(r.out);
  EXPECT_EQ(report["ok"], true);
  // The key list is the first check and the packages follow in list order, so checks[1] is 1.0 for
  // linux, signed by the old key.
  EXPECT_EQ(report["checks"][0]["serial"], 3);
  EXPECT_EQ(report["checks"][0]["keys"], json::array({old_id, new_id}));
  EXPECT_EQ(report["checks"][1]["key"], old_id);

  // The list without the old key: 1.0 is what every player would refuse.
  write_list({"new"}, "root", "4", later);
  r = verify({"--root-public-key", root});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAILED 1.0 linux: it is signed by key " + old_id), std::string::npos);

  struct Case {
    std::string serial, expires, signer;
    int status;
    std::string says;
  };
  // A warning leaves the status at 0, only a failure makes it 1. The serial goes from its maximum
  // back to 5 in the last case, which verify does not mind: it judges the list at hand.
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number.
  for (const Case& c :
       {Case{"5", in_days(10), "root", 0, "WARNING key list: it expires at "},
        Case{"5", in_days(-1), "root", 1, "FAILED key list: it expired at "},
        Case{"18446744073709551615", later, "root", 0,
             "WARNING key list: its serial is at the maximum: no newer list can replace it, "
             "only a new root key can\n"},
        Case{"5", later, "other-root", 1, "FAILED key list: the key list "}}) {
    SCOPED_TRACE(c.serial + " " + c.expires + " " + c.signer);
    write_list({"old", "new"}, c.signer, c.serial, c.expires);
    r = verify({"--root-public-key", root});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(r.out.starts_with(c.says)) << r.out;
  }
  // The warning's period is the studio's to set.
  write_list({"old", "new"}, "root", "5", in_days(10));
  // The same 10 days that gave a warning above are outside a period of 7, so the line starts with
  // ok.
  r = verify({"--root-public-key", root, "--warn-days", "7"});
  EXPECT_TRUE(r.out.starts_with("ok key list serial 5")) << r.out;
}

// keys refuses to publish past the largest serial.
TEST_F(Verify, KeysRefusesASerialAtItsMaximum) {
  // The expiry is far off and the root key is the right one, so only the serial stands in the way:
  // one more would wrap round to 0.
  write_list({"studio"}, "root", "18446744073709551615", "2099-01-01T00:00:00Z");
  key("next");
  auto r = publish({"keys", feed().string(), "--root", key("root").string(), "--add",
                    pub("next").string(), "--expires", "2099-01-01T00:00:00Z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the key list's serial is at its maximum"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora::publish_test
