// The program built with a release key (velmora-updater-signed) against a feed made by
// velmora-publish: signed releases install; every hostile answer of the server is refused before
// anything is unpacked or recorded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "e2e/signed_feed.h"
#include "sign/minisign.h"
#include "sign/release_comment.h"
#include "test_support/feed.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

using e2e::kBase;
using e2e::kInfo;

namespace sign = logic::sign;

// Runs the updater against a feed that each test publishes and then, where needed, alters, and
// judges the run by exit status, error text, files on disk and the server's request log. A test
// starts with its own temporary folder, a client whose version.txt says "two", and a record that
// lists 1.0 without an active version. The usual order is to publish, change the feed's files,
// start the server, then run the updater. SignedRefusal adds a table of altered feeds to the same
// fixture.
class Signed : public e2e::SignedFeed {};

// Both releases are made from the same client folder, so version.txt reads "two" for either. The
// name of the kept archive and the request paths are what show that 2.0 was chosen over 1.0.
TEST_F(Signed, SignedReleaseInstallsAfterItsSignature) {
  publish("1.0", "2026-11-01T10:00:00Z");
  publish("2.0", "2026-12-01T10:00:00Z");
  feed_.start();

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "two");
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary archives, as
  // EXPECT_EQ would.
  EXPECT_TRUE(read_bytes(data() / "updates" / "velmora-2.0.zip") == read_bytes(package("2.0")));
  EXPECT_TRUE(client_started());
  // The whole log is compared, so an extra request or another order fails too. The signature has
  // to be asked for before the package. The 404 for the .pieces file is expected and does not stop
  // the install.
  EXPECT_EQ(feed_.requests(),
            "GET /v1/client/latestVersions/release 200\n"
            "GET /packages/2.0/velmora-linux.zip.minisig 200\n"
            "GET /packages/2.0/velmora-linux.zip 200\n"
            "GET /packages/2.0/velmora-linux.zip.pieces 404\n");
}

// A signature whose answer was cut is fetched whole again, never pieced together from a range.
TEST_F(Signed, ACutSignatureIsFetchedWholeAgain) {
  publish("2.0", "2026-12-01T10:00:00Z");
  // The suffix limits the cut to the signature's answer. The log below therefore shows the
  // .minisig twice, both times with 200 and not 206, and the package once.
  feed_.start({"--cut-first", "1", "--cut-suffix", ".minisig"});

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "two");
  EXPECT_EQ(feed_.requests(),
            "GET /v1/client/latestVersions/release 200\n"
            "GET /packages/2.0/velmora-linux.zip.minisig 200\n"
            "GET /packages/2.0/velmora-linux.zip.minisig 200\n"
            "GET /packages/2.0/velmora-linux.zip 200\n"
            "GET /packages/2.0/velmora-linux.zip.pieces 404\n");
}

// A download continued from an earlier run's partial file is checked whole: the bytes on disk go
// through the check first, the rest as it arrives. A changed byte in the part on disk is caught.
TEST_F(Signed, AContinuedDownloadIsVerifiedWhole) {
  // Two runs over the same feed: the first finds a partial file with one changed bit and must
  // fail, the second finds an intact one and must finish it.
  publish("2.0", "2026-12-01T10:00:00Z");
  feed_.start();
  const std::string whole = read_bytes(package("2.0"));
  struct stat st {};
  // The size and modification time go into the entity tag below, so the package must not be
  // written again after this call.
  ASSERT_EQ(::stat(package("2.0").c_str(), &st), 0);
  char etag[64];
  // The tag is the size and the modification time in nanoseconds, both in hex and inside quotes.
  // For example, 4096 bytes modified at 2.000000005 s give "1000-77359405". The seconds are
  // widened to 64 bits before the multiplication, which would overflow 32 bits.
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  const fs::path zip = data() / "updates" / "velmora-2.0.zip";
  // Leaves what an interrupted run would: the first bytes in .part, and in .part.info a format
  // line, the URL, the entity tag and the size. That size is the full package's, not the length of
  // the part.
  const auto leave_part = [&](std::string bytes) {
    fs::create_directories(zip.parent_path());
    write_bytes(zip.string() + ".part", bytes);
    write_bytes(zip.string() + ".part.info", "velmora-partial-download 2\n" + url_of("2.0") + "\n" +
                                                 etag + "\n" + std::to_string(whole.size()) + "\n");
  };

  // Multiplying before dividing keeps the cut at 40%: a package of 1001 bytes leaves a part of
  // 400.
  std::string changed = whole.substr(0, whole.size() * 4 / 10);
  // Flipping one bit keeps the length, so only a check of the content can notice it. In a part of
  // 400 bytes it is byte 200, which the continued download would not fetch again.
  changed[changed.size() / 2] ^= 1;
  leave_part(changed);
  // Naming the release in the arguments skips the version list, which is why the log of the second
  // run has no request for it.
  auto r = updater({"-r", "release", "2.0", "2026-12-01T10:00:00Z", url_of("2.0")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Failed to verify update:\n")) << r.err;
  // The partial file must go as well: if it stayed, the next run would continue from the same
  // changed byte.
  EXPECT_FALSE(fs::exists(zip.string() + ".part"));
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(data() / "client"));
  EXPECT_EQ(read_bytes(info_file()), kInfo);

  // The failed run removed the partial file, so it is laid down again, this time with the
  // package's own bytes.
  leave_part(whole.substr(0, whole.size() * 4 / 10));
  // Clears the first run's requests, so that the comparison below covers the second run alone.
  fs::remove(feed_.request_log());
  r = updater({"-r", "release", "2.0", "2026-12-01T10:00:00Z", url_of("2.0")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_bytes(zip) == whole);
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "two");
  // The 206 shows that only the rest of the package was sent, and the signature is still fetched
  // first although part of the package was already on disk.
  EXPECT_EQ(feed_.requests(),
            "GET /packages/2.0/velmora-linux.zip.minisig 200\n"
            "GET /packages/2.0/velmora-linux.zip 206\n"
            "GET /packages/2.0/velmora-linux.zip.pieces 404\n");
}

TEST_F(Signed, RemoteInstallIsVerifiedAndLocalInstallIsNot) {
  publish("2.0", "2026-12-01T10:00:00+01:00");
  feed_.start();
  // The same instant written differently is the same release.
  auto r = updater({"--remote", "release", "2.0", "2026-12-01T09:00:00Z", url_of("2.0")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(client_started());

  // Without this the record left by the remote install would make client_started() true whatever
  // the local install did.
  fs::remove(client_log());
  // With the signature gone from the feed and a tag, 3.0, that was never published, the local
  // install can succeed only if it asks for no signature.
  fs::remove(signature_of(package("2.0")));
  r = updater({"--local", "release", "3.0", package("2.0").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(client_started());
}

TEST_F(Signed, SignatureMadeByMinisignIsAccepted) {
  publish("2.0", "2026-12-01T10:00:00Z");
  const auto size = fs::file_size(package("2.0"));
  // By default minisign writes to the package's name plus .minisig, so this replaces the signature
  // that publish() made. The trusted comment must carry the four fields the updater checks, with
  // the real size of the package.
  auto r =
      test_support::run({"/usr/bin/minisign", "-S", "-s", VELMORA_TEST_RELEASE_KEY, "-m",
                         package("2.0").string(), "-t",
                         "velmora tag=2.0 created_at=2026-12-01T10:00:00Z platform=linux size=" +
                             std::to_string(size)});
  ASSERT_EQ(r.status, 0) << r.err;
  feed_.start();
  r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(client_started());
}

TEST_F(Signed, PublishedFeedVerifiesWithMinisignAndThePublishTool) {
  publish("2.0", "2026-12-01T10:00:00Z");
  // The public key is derived from the secret key file, so both tools check against the pair that
  // signed the feed.
  const std::string pub = test_key().public_key().encoded();
  auto r = test_support::run({"/usr/bin/minisign", "-V", "-P", pub, "-m", package("2.0").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = test_support::run({VELMORA_PUBLISH_EXE, "verify", feed_dir().string(), "--public-key", pub});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok 2.0 linux\n");

  // One more byte makes the package longer than its signed size. Only the start of the message is
  // compared, since the rest depends on the package.
  write_bytes(package("2.0"), read_bytes(package("2.0")) + "x");
  r = test_support::run({VELMORA_PUBLISH_EXE, "verify", feed_dir().string(), "--public-key", pub});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("FAILED 2.0 linux: the package is ")) << r.out;
}

// The publishing tool stages a release for a share of installs and changes the share: the list
// carries it as "rollout", a share of all leaves none, and a share outside [0, 1] or a release
// not listed is refused with the list unchanged.
TEST_F(Signed, PublishingStagesAReleaseAndChangesItsShare) {
  auto r =
      test_support::run({VELMORA_PUBLISH_EXE, "add", feed_dir().string(), "--tag", "2.0",
                         "--created-at", "2026-12-01T10:00:00Z", "--client", client_src().string(),
                         "--key", VELMORA_TEST_RELEASE_KEY, "--rollout", "0.25"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path list = feed_dir() / "v1" / "client" / "latestVersions" / "release";
  // Reads the list from disk at each call, so it sees what the tool wrote last. The lambda returns
  // a copy of the entry; a reference would point into a parsed document that is gone when the call
  // returns.
  const auto entry = [&list] { return nlohmann::json::parse(read_bytes(list))["data"][0]; };
  // 0.25 and 0.5 are exact in binary, so comparing them for equality is sound.
  EXPECT_EQ(entry()["rollout"], 0.25);
  EXPECT_EQ(entry()["tag"], "2.0");

  const auto rollout = [this](const std::string& tag, const std::string& fraction) {
    return test_support::run({VELMORA_PUBLISH_EXE, "rollout", feed_dir().string(), "--tag", tag,
                              "--fraction", fraction});
  };
  EXPECT_EQ(rollout("2.0", "0.5").status, 0);
  EXPECT_EQ(entry()["rollout"], 0.5);
  // Two values lie outside [0, 1], one is no number, and "0.5x" would pass as 0.5 if the parser
  // stopped at the first character it cannot use.
  for (const char* refused : {"-1", "1.5", "half", "0.5x"}) {
    r = rollout("2.0", refused);
    EXPECT_EQ(r.status, 1) << refused;
    EXPECT_NE(r.err.find("the rollout fraction must be"), std::string::npos) << r.err;
  }
  r = rollout("3.0", "0.5");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("names no release 3.0"), std::string::npos) << r.err;
  // Still the share set before the refused calls.
  EXPECT_EQ(entry()["rollout"], 0.5);
  // A share of 1 takes the field out of the entry instead of storing 1, so the release is listed
  // like one that was never staged.
  EXPECT_EQ(rollout("2.0", "1").status, 0);
  EXPECT_FALSE(entry().contains("rollout"));
}

// A player with 1.0 installed takes 2.0, in which 1 of 200 files changed, as a delta: the
// publishing tool's figure is what the updater fetches, and the rebuilt archive is the package.
// A client folder holding a name that the updater would refuse is not published: the tool names
// the file, and nothing of the release is written.
TEST_F(Signed, PublishingRefusesNamesThatTheUpdaterWouldRefuse) {
  struct Case {
    std::string name;
    std::string platform;
  };
  // SetUp provides only the Linux program. With this file in place, the name under test is what
  // the tool has to complain about in the Windows cases.
  write_bytes(client_src() / "velmora.exe", "the Windows client");
  // The names cover a colon, Windows device names and close forms of them (with an extension, a
  // superscript digit, or a space before the dot), a trailing dot, a short-name form with a tilde,
  // and a byte that is not valid UTF-8. The colon is refused for Linux as well.
  for (const Case& c :
       {Case{"sub/E:evil.dll", "linux"}, Case{"data/aux.txt", "windows"}, Case{"name.", "windows"},
        Case{"data/COM\xC2\xB9.txt", "windows"}, Case{"LPT0", "windows"},
        Case{"CONOUT$", "windows"}, Case{"data/NUL .txt", "windows"}, Case{"GAMEDA~1/x", "windows"},
        Case{"data/caf\xE9.txt", "windows"}}) {
    SCOPED_TRACE(c.name + " for " + c.platform);
    const fs::path file = client_src() / c.name;
    fs::create_directories(file.parent_path());
    write_bytes(file, "x");
    auto r = test_support::run({VELMORA_PUBLISH_EXE, "add", feed_dir().string(), "--tag", "2.0",
                                "--created-at", "2026-12-01T10:00:00Z", "--client",
                                client_src().string(), "--key", VELMORA_TEST_RELEASE_KEY,
                                "--platform", c.platform});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
    // The entry name is relative to the client folder, while the check above looks for the file's
    // full path; the message must hold both.
    EXPECT_NE(r.err.find("invalid entry name `" + c.name + "`"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(package("2.0", c.platform)));
    // Holds for every case because nothing has been published yet, so the successful publish has
    // to stay at the end of the test.
    EXPECT_FALSE(fs::exists(feed_dir() / "v1"));
    // A file left behind would be refused in the next case too, and the message could then name
    // the wrong one.
    fs::remove(file);
    // Here the folder carries the refused name itself, so it must go with its file. The other
    // folders have acceptable names and may stay.
    if (file.parent_path().filename() == "GAMEDA~1") fs::remove(file.parent_path());
  }
  // The same names are fine for the other platform where only Windows refuses them.
  write_bytes(client_src() / "data" / "aux.txt", "x");
  publish("2.0", "2026-12-01T10:00:00Z");
}

TEST_F(Signed, ANewReleaseDownloadsWhatChangedAsThePublishingToolSays) {
  // Writes 198 files of 16 KiB, which with the program and version.txt make 200. Only f050.bin
  // depends on the argument; the others get seeds 1000 to 1197 without 1050, so two calls with
  // different arguments change exactly one file.
  const auto fill = [this](int changed_seed) {
    for (int i = 0; i < 198; ++i) {
      std::string bytes(16 * 1024, '\0');
      unsigned state = static_cast<unsigned>(i == 50 ? changed_seed : i + 1000);
      for (char& c : bytes) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on every run. The noise hardly
        // compresses, which keeps each file near 16 KiB in the package.
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of such a generator repeat after few steps. Seed 1
        // gives the state 0x41C67EA6 and so the first byte 0xC6.
        c = static_cast<char>(state >> 16);
      }
      char name[16];
      std::snprintf(name, sizeof name, "f%03d.bin", i);
      write_bytes(client_src() / "data" / name, bytes);
    }
  };
  fill(1);
  publish("1.0", "2026-11-01T10:00:00Z");
  feed_.start();
  // Installs 1.0, whose content the second run can reuse.
  auto r = updater({});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(client_started());

  fill(2);
  // Calls the tool directly because publish() drops its output, and the estimate is read from
  // there.
  auto published = test_support::run({VELMORA_PUBLISH_EXE, "add", feed_dir().string(), "--tag",
                                      "2.0", "--created-at", "2026-12-01T10:00:00Z", "--client",
                                      client_src().string(), "--key", VELMORA_TEST_RELEASE_KEY});
  ASSERT_EQ(published.status, 0) << published.err;
  const std::string size = std::to_string(fs::file_size(package("2.0")));
  std::smatch estimate;
  const std::regex line("a player with 1.0 downloads (\\d+) of " + size +
                        " bytes \\([0-9.]+%\\) in \\d+ requests, \\d+ round trips one after "
                        "another\n");
  // The match points into published.out, so that string must stay unchanged for as long as the
  // estimate is used.
  ASSERT_TRUE(std::regex_search(published.out, estimate, line)) << published.out;
  // The limit is 114688 bytes: the changed file's 16 KiB plus 96 KiB for everything else. The
  // noise files alone come to 3244032 bytes.
  EXPECT_LT(std::stoull(estimate[1]), 16 * 1024 + 96 * 1024);

  r = updater({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_bytes(data() / "updates" / "velmora-2.0.zip") == read_bytes(package("2.0")));
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "f050.bin"),
            read_bytes(client_src() / "data" / "f050.bin"));
  // The log must show the same number of bytes that the tool printed, so the tool's estimate and
  // the updater's choice of ranges have to change together.
  EXPECT_NE(read_bytes(data() / "updater.log")
                .find("Delta download: " + estimate[1].str() + " bytes fetched in "),
            std::string::npos)
      << read_bytes(data() / "updater.log");
  // Every request for the package asked for a range.
  const std::string requests = feed_.requests();
  // The space after .zip keeps requests for the .pieces file from matching.
  EXPECT_EQ(requests.find("GET /packages/2.0/velmora-linux.zip 200"), std::string::npos)
      << requests;
  EXPECT_NE(requests.find("GET /packages/2.0/velmora-linux.zip 206"), std::string::npos)
      << requests;
}

// One row of the table: a change to the feed and the message it must lead to. The name becomes
// part of the test's name, so it must be unique and made of letters and digits.
struct Hostile {
  const char* name;
  // Changes the feed, in which 1.0 and the newest 2.0 are signed with the test key.
  std::function<void(e2e::SignedFeed&)> prepare;
  // After "Failed to verify update:\n". {SIZE} stands for 2.0's signed size, {LONG} for that
  // plus 5000, {OURS} and {OTHER} for the key IDs of the test key and of another key.
  std::string reason;
};

class SignedRefusal : public Signed, public ::testing::WithParamInterface<Hostile> {};

// googletest finds this by argument lookup, so it must stay in the namespace of Hostile. Without
// it a failure would print the struct's raw bytes.
void PrintTo(const Hostile& h, std::ostream* os) {
  *os << h.name;
}

// Made once per process. The row that signs with it and the text that replaces {OTHER} must see
// the same key, since each generated key has its own ID.
const sign::SecretKey& other_key() {
  static const sign::SecretKey key = sign::SecretKey::generate();
  return key;
}

// Signs 2.0's package again with the test key under a release comment with these fields.
std::function<void(e2e::SignedFeed&)> comment_naming(std::string tag, std::string created_at,
                                                     std::string platform) {
  // Captures by value: the strings are parameters that no longer exist when the test calls the
  // function. The comment is properly signed and its size is right, so only the field a row
  // changes can cause the refusal.
  return [=](e2e::SignedFeed& s) {
    const fs::path p = s.package("2.0");
    e2e::SignedFeed::resign(p, "velmora tag=" + tag + " created_at=" + created_at + " platform=" +
                                   platform + " size=" + std::to_string(fs::file_size(p)));
  };
}

const std::string kSig2 = std::string(kBase) + "/packages/2.0/velmora-linux.zip.minisig";

// Publishes both releases, lets the row alter the feed, runs the updater and compares the whole
// error text. Release 1.0 is there for the row that passes it off as 2.0.
TEST_P(SignedRefusal, EndsWithStatusOneAndLeavesEverythingAsItWas) {
  const Hostile& h = GetParam();
  publish("1.0", "2026-11-01T10:00:00Z");
  publish("2.0", "2026-12-01T10:00:00Z");
  // Taken before the row's change, because some rows alter the length of the package and {SIZE}
  // means the signed one.
  const std::string size = std::to_string(fs::file_size(package("2.0")));
  h.prepare(*this);
  // An archive of an earlier attempt is removed as well.
  write_bytes(data() / "updates" / "velmora-2.0.zip", "stale");
  feed_.start();

  auto r = updater({});
  std::string reason = h.reason;
  // Sizes and key IDs are known only at run time, so the table holds placeholders. If the signed
  // size is 3000, {SIZE} becomes 3000 and {LONG} becomes 8000.
  const std::pair<std::string, std::string> fields[] = {
      {"{SIZE}", size},
      {"{LONG}", std::to_string(std::stoull(size) + 5000)},
      {"{OURS}", sign::key_id_text(test_key().id)},
      {"{OTHER}", sign::key_id_text(other_key().id)}};
  for (const auto& [field, value] : fields) {
    // Replaces the first occurrence only, so a row may use each placeholder once.
    if (auto at = reason.find(field); at != std::string::npos)
      reason.replace(at, field.size(), value);
  }
  // Uses the default tag 2.0, so the stale archive written above must be gone as well.
  expect_refused(r, reason);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignedRefusal,
    ::testing::Values(
        Hostile{"OneByteChanged",
                [](e2e::SignedFeed& s) {
                  const auto p = s.package("2.0");
                  std::string bytes = read_bytes(p);
                  // The length stays as signed, so the size checks pass and the content check has
                  // to find the change.
                  bytes[bytes.size() / 2] ^= 1;
                  write_bytes(p, bytes);
                },
                "the package does not match its signature"},
        Hostile{"AnotherReleasesPackageAndSignature",
                [](e2e::SignedFeed& s) {
                  // Both files are copied, so package and signature match each other and only the
                  // tag is wrong. 2.0's files already exist, and without the overwrite option the
                  // copy would throw.
                  fs::copy_file(s.package("1.0"), s.package("2.0"),
                                fs::copy_options::overwrite_existing);
                  fs::copy_file(e2e::SignedFeed::signature_of(s.package("1.0")),
                                e2e::SignedFeed::signature_of(s.package("2.0")),
                                fs::copy_options::overwrite_existing);
                },
                "the signature is for tag \"1.0\", not \"2.0\""},
        Hostile{
            "AnotherKey",
            [](e2e::SignedFeed& s) {
              // The same release, signed by a key that this program does not trust.
              const auto p = s.package("2.0");
              const std::string bytes = read_bytes(p);
              sign::Hasher hasher;
              hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
              // Read before the signature file is overwritten below. Keeping the trusted comment
              // leaves the key as the only difference.
              const auto comment =
                  *sign::Signature::parse(read_bytes(e2e::SignedFeed::signature_of(p)));
              write_bytes(e2e::SignedFeed::signature_of(p),
                          sign::sign(other_key(), hasher.finish(), comment.trusted_comment, "x")
                              .file_text());
            },
            "the signature was made by another key (key ID {OTHER}; the trusted key's ID is "
            "{OURS})"},
        Hostile{"EmptySignature",
                [](e2e::SignedFeed& s) {
                  // The file exists but is empty, so the server answers 200 and the text is what
                  // fails, unlike the 404 of the last row.
                  write_bytes(e2e::SignedFeed::signature_of(s.package("2.0")), "");
                },
                "the signature at " + kSig2 +
                    " is not a minisign signature: it has 0 lines instead of 4"},
        Hostile{"TruncatedSignature",
                [](e2e::SignedFeed& s) {
                  const auto p = e2e::SignedFeed::signature_of(s.package("2.0"));
                  const std::string text = read_bytes(p);
                  // Keeps the first two of the four lines. The search includes "velmora" because
                  // "trusted comment:" also occurs inside the first line's "untrusted comment:".
                  write_bytes(p, text.substr(0, text.find("trusted comment: velmora")));
                },
                "the signature at " + kSig2 +
                    " is not a minisign signature: it has 2 lines instead of 4"},
        Hostile{"NotMinisign",
                [](e2e::SignedFeed& s) {
                  // Five lines, as the message expects; the blank one counts.
                  write_bytes(e2e::SignedFeed::signature_of(s.package("2.0")),
                              "-----BEGIN PGP SIGNATURE-----\n\niQEzBAABCAAdFiEE\n=x1Yz\n"
                              "-----END PGP SIGNATURE-----\n");
                },
                "the signature at " + kSig2 +
                    " is not a minisign signature: it has 5 lines instead of 4"},
        Hostile{"EditedTrustedComment",
                [](e2e::SignedFeed& s) {
                  const auto p = e2e::SignedFeed::signature_of(s.package("2.0"));
                  std::string text = read_bytes(p);
                  // The 7 is the length of "tag=2.0". The edited tag would be wrong too, but the
                  // message is about the comment's signature, so that is checked before the fields
                  // are.
                  text.replace(text.find("tag=2.0"), 7, "tag=2.1");
                  write_bytes(p, text);
                },
                "the trusted comment does not match its signature"},
        Hostile{"CommentNamesAnotherTag", comment_naming("3.0", "2026-12-01T10:00:00Z", "linux"),
                "the signature is for tag \"3.0\", not \"2.0\""},
        Hostile{"CommentNamesAnotherPlatform",
                comment_naming("2.0", "2026-12-01T10:00:00Z", "windows"),
                "the signature is for platform windows, not linux"},
        Hostile{"CommentNamesAnotherTime", comment_naming("2.0", "2026-12-01T10:00:01Z", "linux"),
                "the signature is for a release created at 2026-12-01T10:00:01Z, not "
                "2026-12-01T10:00:00+00:00"},
        Hostile{"CommentIsNotARelease",
                [](e2e::SignedFeed& s) {
                  // The signature over this comment is good, so the refusal comes from its form
                  // alone.
                  e2e::SignedFeed::resign(s.package("2.0"), "timestamp:1700000000");
                },
                "the trusted comment \"timestamp:1700000000\" does not name a release: it is not "
                "\"velmora\" and four fields"},
        Hostile{"BodyLongerThanSigned",
                [](e2e::SignedFeed& s) {
                  const auto p = s.package("2.0");
                  // The 5000 must equal the amount added for {LONG}. The message speaks of the
                  // declared size, not of a mismatch found in the content.
                  write_bytes(p, read_bytes(p) + std::string(5000, 'x'));
                },
                "the package declares {LONG} bytes, more than the signed size of {SIZE} bytes"},
        Hostile{"BodyShorterThanSigned",
                [](e2e::SignedFeed& s) {
                  const auto p = s.package("2.0");
                  // Relies on the package being longer than 1000 bytes; otherwise substr would
                  // leave it whole.
                  write_bytes(p, read_bytes(p).substr(0, 1000));
                },
                "the package is 1000 bytes, shorter than the signed size of {SIZE} bytes"},
        Hostile{
            "NoSignature",
            [](e2e::SignedFeed& s) { fs::remove(e2e::SignedFeed::signature_of(s.package("2.0"))); },
            "no signature at " + kSig2 + " (HTTP status 404)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
