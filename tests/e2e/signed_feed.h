#pragma once

// A feed of signed releases that velmora-publish makes, served on the loopback port, and a data
// folder with release 1.0 recorded: the fixture of the runs of the programs built with keys.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/feed_base.h"
#include "sign/minisign.h"
#include "test_support/feed.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora::e2e {

inline constexpr const char* kInfo =
    "[release.1.0]\r\ncreated_at=\"2026-11-01T10:00:00+00:00\"\r\n";

// The fixture's helpers are public: the tables of hostile cases use them.
class SignedFeed : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(client_src() / "data");
    std::filesystem::copy_file(VELMORA_SAMPLE_CLIENT, client_src() / "velmora.x86_64");
    std::ofstream(client_src() / "data" / "version.txt") << "two";
    std::filesystem::create_directories(data());
    test_support::write_bytes(info_file(), kInfo);
  }

  std::filesystem::path data() const {
    return tmp_.path() / "home" / "godot" / "app_userdata" / "Velmora";
  }
  std::filesystem::path info_file() const { return data() / "update_info"; }
  std::filesystem::path client_log() const { return tmp_.path() / "client.log"; }
  std::filesystem::path client_src() const { return tmp_.path() / "client-src"; }
  std::filesystem::path feed_dir() const { return tmp_.path() / "feed"; }
  std::filesystem::path package(const std::string& tag,
                                const std::string& platform = "linux") const {
    return feed_dir() / "packages" / tag / ("velmora-" + platform + ".zip");
  }
  static std::filesystem::path signature_of(const std::filesystem::path& package) {
    return package.string() + ".minisig";
  }
  static std::string url_of(const std::string& tag) {
    return std::string(kBase) + "/packages/" + tag + "/velmora-linux.zip";
  }

  void publish(const std::string& tag, const std::string& created_at,
               const std::string& key = VELMORA_TEST_RELEASE_KEY,
               const std::string& platform = "linux") {
    auto r = test_support::run({VELMORA_PUBLISH_EXE, "add", feed_dir().string(), "--tag", tag,
                                "--created-at", created_at, "--client", client_src().string(),
                                "--key", key, "--platform", platform});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static logic::sign::SecretKey test_key() {
    return *logic::sign::SecretKey::parse(test_support::read_bytes(VELMORA_TEST_RELEASE_KEY));
  }

  // Signs `package` again with the test key under `comment`.
  static void resign(const std::filesystem::path& package, const std::string& comment) {
    logic::sign::Hasher hasher;
    const std::string bytes = test_support::read_bytes(package);
    hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    test_support::write_bytes(
        signature_of(package),
        logic::sign::sign(test_key(), hasher.finish(), comment, "test").file_text());
  }

  test_support::RunResult updater(std::vector<std::string> args,
                                  const char* exe = VELMORA_SIGNED_UPDATER_EXE) {
    std::filesystem::create_directories(tmp_.path() / "cwd");
    args.insert(args.begin(), exe);
    return test_support::run(args,
                             {{"XDG_DATA_HOME", (tmp_.path() / "home").string()},
                              {"DISPLAY", std::nullopt},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"VELMORA_SAMPLE_CLIENT_LOG", client_log().string()}},
                             tmp_.path() / "cwd");
  }

  // Whether the updater started the client: `updater` returns once every process it started has
  // ended, and the sample client writes its record before anything else.
  bool client_started() const { return std::filesystem::exists(client_log()); }

  // The run ended as a refused package must: status 1 and `reason` below "Failed to verify
  // update:", with nothing installed, recorded, kept or started.
  void expect_refused(const test_support::RunResult& r, const std::string& reason,
                      const std::string& tag = "2.0") const {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to verify update:\n" + reason + "\n");
    EXPECT_EQ(test_support::read_bytes(info_file()), kInfo);
    EXPECT_FALSE(std::filesystem::exists(data() / "client"));
    EXPECT_FALSE(std::filesystem::exists(data() / "updates" / ("velmora-" + tag + ".zip")));
    EXPECT_FALSE(client_started());
  }

  test_support::TempDir tmp_;
  test_support::Feed feed_{VELMORA_TOOLS_DIR, feed_dir(), std::stoi(VELMORA_E2E_PORT)};
};

}  // namespace velmora::e2e
