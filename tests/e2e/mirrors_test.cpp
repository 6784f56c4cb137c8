// The program built with three package mirrors (velmora-updater-mirrored, with the test-only
// release key, velmora-updater-mirrored-unsigned, and velmora-updater-mirrored-rooted, with the
// test-only root key) against real servers: the version list
// from the feed server, the packages from nginx instances on the mirrors' ports, one of which
// may be down, without the package, failing or cutting every answer short.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/feed_base.h"
#include "sign/minisign.h"
#include "test_support/feed.h"
#include "test_support/nginx.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr const char* kRecorded = "[release.1.0]\r\ncreated_at=\"2026-11-01T10:00:00+00:00\"\r\n";
constexpr int kMirrors = 3;

int mirror_port(int mirror) {
  return VELMORA_FIRST_MIRROR_PORT + mirror;
}
std::string package_path() {
  return "/packages/2.0/velmora-linux.zip";
}
std::string package_url(int mirror) {
  return "http://127.0.0.1:" + std::to_string(mirror_port(mirror)) + package_path();
}

class Mirrors : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(client_src() / "data");
    fs::copy_file(VELMORA_SAMPLE_CLIENT, client_src() / "velmora.x86_64");
    // Large enough that a cut answer leaves a part of it behind.
    std::string padding(400000, '\0');
    for (std::size_t i = 0; i < padding.size(); ++i) {
      padding[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    }
    write_bytes(client_src() / "data" / "padding.bin", padding);
    std::ofstream(client_src() / "data" / "version.txt") << "two";
    fs::create_directories(data());
    write_bytes(data() / "update_info", kRecorded);
    auto r = test_support::run({VELMORA_PUBLISH_EXE, "add", feed_dir().string(), "--tag", "2.0",
                                "--created-at", "2026-12-01T10:00:00Z", "--client",
                                client_src().string(), "--key", VELMORA_TEST_RELEASE_KEY,
                                "--platform", "linux"});
    ASSERT_EQ(r.status, 0) << r.err;
    feed_.start();
  }

  fs::path data() const { return tmp_.path() / "home" / "godot" / "app_userdata" / "Velmora"; }
  fs::path client_src() const { return tmp_.path() / "client-src"; }
  fs::path feed_dir() const { return tmp_.path() / "feed"; }
  fs::path client_log() const { return tmp_.path() / "client.log"; }

  // Mirror `mirror` (0 to 2) as nginx with `lines` in its server block.
  test_support::Nginx& nginx(int mirror, const std::string& lines) {
    servers_[mirror].reset();
    const fs::path folder = tmp_.path() / ("nginx-" + std::to_string(mirror));
    fs::remove_all(folder);
    servers_[mirror] = std::make_unique<test_support::Nginx>(
        folder, mirror_port(mirror),
        test_support::Nginx::Options{.listen_options = "", .server_lines = lines});
    return *servers_[mirror];
  }
  // A mirror that has the packages of `root`.
  test_support::Nginx& serving(int mirror, const fs::path& root) {
    return nginx(mirror, "    root " + root.string() + ";");
  }
  test_support::Nginx& serving(int mirror) { return serving(mirror, feed_dir()); }
  // A mirror that has no package: 404.
  test_support::Nginx& empty(int mirror) {
    fs::create_directories(tmp_.path() / "empty");
    return serving(mirror, tmp_.path() / "empty");
  }
  // A mirror that fails every request: 503.
  test_support::Nginx& failing(int mirror) { return nginx(mirror, "    return 503;"); }
  // A copy of the feed's packages, served by mirror `mirror` with the feed server's options.
  test_support::Feed& feed_copy(int mirror, const std::vector<std::string>& options) {
    copies_[mirror].reset();
    const fs::path root = tmp_.path() / ("copy-" + std::to_string(mirror)) / "feed";
    fs::remove_all(root.parent_path());
    fs::create_directories(root);
    fs::copy(feed_dir() / "packages", root / "packages", fs::copy_options::recursive);
    copies_[mirror] =
        std::make_unique<test_support::Feed>(VELMORA_TOOLS_DIR, root, mirror_port(mirror));
    copies_[mirror]->start(options);
    return *copies_[mirror];
  }

  test_support::RunResult updater(const char* exe = VELMORA_MIRRORED_UPDATER_EXE) {
    fs::create_directories(tmp_.path() / "cwd");
    return test_support::run({exe},
                             {{"XDG_DATA_HOME", (tmp_.path() / "home").string()},
                              {"DISPLAY", std::nullopt},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"VELMORA_SAMPLE_CLIENT_LOG", client_log().string()}},
                             tmp_.path() / "cwd");
  }

  void expect_installed(const test_support::RunResult& r) const {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "two");
    EXPECT_TRUE(read_bytes(data() / "updates" / "velmora-2.0.zip") ==
                read_bytes(feed_dir() / "packages" / "2.0" / "velmora-linux.zip"));
  }
  void expect_untouched() const {
    EXPECT_EQ(read_bytes(data() / "update_info"), kRecorded);
    EXPECT_FALSE(fs::exists(data() / "client"));
    EXPECT_FALSE(fs::exists(client_log()));
  }
  std::string log() const { return read_bytes(data() / "updater.log"); }
  // The data folder as before the first run.
  void start_over() const {
    fs::remove_all(data() / "client");
    fs::remove_all(data() / "updates");
    write_bytes(data() / "update_info", kRecorded);
  }

  test_support::TempDir tmp_;
  test_support::Feed feed_{VELMORA_TOOLS_DIR, feed_dir(), std::stoi(VELMORA_E2E_PORT)};
  std::unique_ptr<test_support::Nginx> servers_[kMirrors];
  std::unique_ptr<test_support::Feed> copies_[kMirrors];
};

// The first mirror down (refused, after its retries), the second failing: the third serves, with
// and without a key, and the log names it.
TEST_F(Mirrors, TheFirstMirrorThatAnswersServesThePackage) {
  for (const char* exe : {VELMORA_MIRRORED_UPDATER_EXE, VELMORA_MIRRORED_UNSIGNED_UPDATER_EXE}) {
    SCOPED_TRACE(exe);
    start_over();
    failing(1);
    const test_support::Nginx& third = serving(2);
    const bool signed_run = std::string(exe) == VELMORA_MIRRORED_UPDATER_EXE;

    expect_installed(updater(exe));
    const std::vector<std::string> asked = third.log(signed_run ? 3 : 2);
    ASSERT_EQ(asked.size(), signed_run ? 3u : 2u);
    if (signed_run) {
      EXPECT_EQ(asked[0], "GET " + package_path() + ".minisig HTTP/1.1 200 range=- if_range=-");
    }
    EXPECT_EQ(asked[asked.size() - 2],
              "GET " + package_path() + " HTTP/1.1 200 range=- if_range=-");
    EXPECT_EQ(asked.back(), "GET " + package_path() + ".pieces HTTP/1.1 404 range=- if_range=-");
    EXPECT_NE(log().find("Package fetched from mirror 3 of 3 (" + package_url(2) + ")"),
              std::string::npos)
        << log();
  }
}

// A mirror without the package (404) gives way to the next; when every mirror fails, the message
// says how many were tried and what the last said, and nothing is recorded.
TEST_F(Mirrors, WhenEveryMirrorFailsTheLastFailureIsShown) {
  const test_support::Nginx& first = empty(0);
  failing(1);
  empty(2);
  const test_support::RunResult r = updater(VELMORA_MIRRORED_UNSIGNED_UPDATER_EXE);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "All 3 package mirrors failed. The last one:\nHTTP error:\nGET request failed to " +
                package_url(2) + ":\nthe server answered with HTTP status 404\n");
  EXPECT_EQ(first.log(2),
            (std::vector<std::string>{
                "GET " + package_path() + " HTTP/1.1 404 range=- if_range=-",
                "GET " + package_path() + ".pieces HTTP/1.1 404 range=- if_range=-"}));
  expect_untouched();
  EXPECT_FALSE(fs::exists(data() / "updates" / "velmora-2.0.zip"));
}

// A package that does not match its signature is refused at once: the next mirror is never
// asked.
TEST_F(Mirrors, ARefusedPackageIsNeverTakenFromAnotherMirror) {
  const fs::path copy = tmp_.path() / "changed";
  fs::create_directories(copy);
  fs::copy(feed_dir() / "packages", copy / "packages", fs::copy_options::recursive);
  std::string bytes = read_bytes(copy / "packages" / "2.0" / "velmora-linux.zip");
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  write_bytes(copy / "packages" / "2.0" / "velmora-linux.zip", bytes);
  serving(0, copy);
  const test_support::Nginx& second = serving(1);

  const test_support::RunResult r = updater();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to verify update:\nthe package does not match its signature\n");
  EXPECT_TRUE(second.log().empty());
  expect_untouched();
}

// A download that the first mirror cuts short on every try continues on the second from the
// bytes held when a key verifies the result (a range without If-Range: the mirrors' validators
// differ), and starts over there without one.
TEST_F(Mirrors, ADownloadCutOnOneMirrorContinuesOnAnotherOnlyUnderAKey) {
  for (const char* exe : {VELMORA_MIRRORED_UPDATER_EXE, VELMORA_MIRRORED_UNSIGNED_UPDATER_EXE}) {
    SCOPED_TRACE(exe);
    start_over();
    feed_copy(0, {"--cut-first", "4"});
    const test_support::Nginx& second = serving(1);
    const bool signed_run = std::string(exe) == VELMORA_MIRRORED_UPDATER_EXE;

    expect_installed(updater(exe));
    const std::vector<std::string> asked = second.log(signed_run ? 3 : 2);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked.back(), "GET " + package_path() + ".pieces HTTP/1.1 404 range=- if_range=-");
    const std::string& package = asked[asked.size() - 2];
    if (signed_run) {
      EXPECT_TRUE(package.starts_with("GET " + package_path() + " HTTP/1.1 206 range=bytes="))
          << package;
      EXPECT_TRUE(package.ends_with("- if_range=-")) << package;
    } else {
      EXPECT_EQ(package, "GET " + package_path() + " HTTP/1.1 200 range=- if_range=-");
    }
  }
}

// Under the root key each mirror serves its own key list beside its packages. The feed server,
// the build's package base, has none: the list must come from the mirror that is asked.
class RootedMirrors : public Mirrors {
 public:
  void SetUp() override {
    Mirrors::SetUp();
    const auto release = logic::sign::SecretKey::parse(read_bytes(VELMORA_TEST_RELEASE_KEY));
    ASSERT_TRUE(release.has_value());
    auto r = test_support::run({VELMORA_PUBLISH_EXE, "keys", feed_dir().string(), "--root",
                                VELMORA_TEST_ROOT_KEY, "--add", release->public_key().encoded(),
                                "--expires", "2099-01-01T00:00:00Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directories(mirror_root());
    fs::copy(feed_dir() / "packages", mirror_root() / "packages", fs::copy_options::recursive);
    fs::remove(feed_dir() / "packages" / "keys");
    fs::remove(feed_dir() / "packages" / "keys.minisig");
  }
  fs::path mirror_root() const { return tmp_.path() / "mirror-root"; }
  // What a mirror that has everything is asked, in order, with its answers.
  static std::vector<std::string> asked_of_a_whole_mirror() {
    return {"GET /packages/keys.minisig HTTP/1.1 200 range=- if_range=-",
            "GET /packages/keys HTTP/1.1 200 range=- if_range=-",
            "GET " + package_path() + ".minisig HTTP/1.1 200 range=- if_range=-",
            "GET " + package_path() + " HTTP/1.1 200 range=- if_range=-",
            "GET " + package_path() + ".pieces HTTP/1.1 404 range=- if_range=-"};
  }
};

// The first mirror fails; the second gives the list, the signature and the package, and the
// third is never asked.
TEST_F(RootedMirrors, TheKeyListComesFromBesideTheMirrorsPackages) {
  failing(0);
  const test_support::Nginx& second = serving(1, mirror_root());
  const test_support::Nginx& third = serving(2, mirror_root());

  expect_installed(updater(VELMORA_MIRRORED_ROOTED_UPDATER_EXE));
  EXPECT_EQ(second.log(5), asked_of_a_whole_mirror());
  EXPECT_TRUE(third.log().empty());
  EXPECT_EQ(read_bytes(data() / "key_list").rfind("velmora key list 1\n", 0), 0u);
  EXPECT_NE(log().find("Package fetched from mirror 2 of 3 (" + package_url(1) + ")"),
            std::string::npos)
      << log();
}

// One file of the first mirror answered with a status, the second mirror whole: 404 and a 5xx
// give way to the second mirror, for the key list and its signature as for the package's
// signature; any other answer refuses the update there and then.
TEST_F(RootedMirrors, OnlyNotFoundAndServerErrorsGiveWayToTheNextMirror) {
  const std::string first = "http://127.0.0.1:" + std::to_string(mirror_port(0));
  const struct {
    std::string path;
    int status;
    std::string refusal;  // empty: the second mirror serves
  } cases[] = {
      {"/packages/keys.minisig", 500, ""},
      {"/packages/keys.minisig", 404, ""},
      {"/packages/keys.minisig", 403,
       "no key list signature at " + first + "/packages/keys.minisig (HTTP status 403)"},
      {"/packages/keys", 502, ""},
      {"/packages/keys", 410, "no key list at " + first + "/packages/keys (HTTP status 410)"},
      {package_path() + ".minisig", 500, ""},
      {package_path() + ".minisig", 599, ""},
      {package_path() + ".minisig", 401,
       "no signature at " + first + package_path() + ".minisig (HTTP status 401)"},
      {package_path() + ".minisig", 204,
       "no signature at " + first + package_path() + ".minisig (HTTP status 204)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " answered " + std::to_string(c.status));
    start_over();
    fs::remove(client_log());
    nginx(0, "    root " + mirror_root().string() + ";\n    location = " + c.path + " { return " +
                 std::to_string(c.status) + "; }");
    const test_support::Nginx& second = serving(1, mirror_root());
    const test_support::RunResult r = updater(VELMORA_MIRRORED_ROOTED_UPDATER_EXE);
    if (c.refusal.empty()) {
      expect_installed(r);
      EXPECT_EQ(second.log(5), asked_of_a_whole_mirror());
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Failed to verify update:\n" + c.refusal + "\n");
      EXPECT_TRUE(second.log().empty());
      expect_untouched();
    }
  }
}

}  // namespace
}  // namespace velmora
