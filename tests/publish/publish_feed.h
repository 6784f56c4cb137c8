/*
 * Gives each test a temporary folder with a small client per platform and runs the publishing
 * executable on it, so assertions see its exit status, its output and the files it leaves. A test
 * usually changes files under client(), publishes through add or added, and then reads the feed
 * back through listed, package or tree. Key pairs are made by name on first use and live beside
 * the feed, not in it.
 */
#pragma once

// A studio's working folder for the publishing tool: key pairs, a client folder and a feed, and
// the tool run on them as a separate process.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sign/minisign.h"
#include "test_support/files.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "test_support/tree.h"

namespace velmora::publish_test {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

// Makes the parent folders first, so a test can put a file into a feed that does not exist yet.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_bytes(path, bytes);
}

// The arguments start with the command, such as "add"; the executable's path is put in front of
// them here.
inline test_support::RunResult publish(std::vector<std::string> args) {
  args.insert(args.begin(), VELMORA_PUBLISH_EXE);
  return test_support::run(args);
}

class Studio : public ::testing::Test {
 public:
  // Only the clients are made here. The feed folder does not exist until a command or a test
  // creates it, which lets tests start from nothing.
  void SetUp() override {
    for (const char* platform : {"linux", "windows"}) {
      const fs::path dir = client(platform);
      fs::create_directories(dir / "data");
      write_bytes(dir / (std::string(platform) == "linux" ? "velmora.x86_64" : "velmora.exe"),
                  std::string("game for ") + platform);
      write_bytes(dir / "data" / "version.txt", "one");
    }
  }

  fs::path root() const { return tmp_.path(); }
  fs::path feed() const { return tmp_.path() / "feed"; }
  fs::path client(const std::string& platform = "linux") const {
    return tmp_.path() / ("client-" + platform);
  }
  fs::path versions() const { return feed() / "v1" / "client" / "latestVersions" / "release"; }
  fs::path package(const std::string& tag, const std::string& platform = "linux") const {
    return feed() / "packages" / tag / ("velmora-" + platform + ".zip");
  }
  static fs::path signature(const fs::path& package) { return package.string() + ".minisig"; }
  // Reads the list from disk at each call, so it shows the state after the last command.
  nlohmann::json listed() const { return nlohmann::json::parse(read_bytes(versions()))["data"]; }

  // Key pair `name` made by keygen: NAME.key and NAME.pub in the studio's folder.
  fs::path key(const std::string& name) {
    const fs::path secret = root() / (name + ".key");
    // keygen refuses to replace a file, so it runs only when the pair is missing; the same name
    // gives the same pair for the whole test.
    if (!fs::exists(secret)) {
      auto r = publish({"keygen", secret.string(), "--public-key", pub_path(name).string()});
      // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return secret;
  }
  // The public key file of key pair `name`, made when it is not there yet.
  fs::path pub(const std::string& name) {
    key(name);
    return pub_path(name);
  }
  fs::path pub_path(const std::string& name) const { return root() / (name + ".pub"); }
  logic::sign::SecretKey secret(const std::string& name) {
    return *logic::sign::SecretKey::parse(read_bytes(key(name)));
  }

  // Returns the result unchecked, for tests that expect a refusal or read the output. The key pair
  // is made first if needed, and `more` goes after the fixed options.
  test_support::RunResult add(const std::string& tag, const std::string& created_at,
                              std::vector<std::string> more = {},
                              const std::string& platform = "linux",
                              const std::string& key_name = "studio") {
    std::vector<std::string> args = {"add",          feed().string(),
                                     "--tag",        tag,
                                     "--created-at", created_at,
                                     "--client",     client(platform).string(),
                                     "--key",        key(key_name).string(),
                                     "--platform",   platform};
    args.insert(args.end(), more.begin(), more.end());
    return publish(args);
  }
  void added(const std::string& tag, const std::string& created_at,
             std::vector<std::string> more = {}, const std::string& platform = "linux",
             const std::string& key_name = "studio") {
    auto r = add(tag, created_at, std::move(more), platform, key_name);
    // A failure here leaves only this helper: the calling test is marked failed but goes on.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  test_support::RunResult verify(std::vector<std::string> more) const {
    std::vector<std::string> args = {"verify", feed().string()};
    args.insert(args.end(), more.begin(), more.end());
    return publish(args);
  }

  // The feed's content by relative path; comparing it before and after a command shows whether
  // anything changed.
  std::map<std::string, std::string> tree() const { return test_support::snapshot(feed()); }

  test_support::TempDir tmp_;
};

}  // namespace velmora::publish_test
