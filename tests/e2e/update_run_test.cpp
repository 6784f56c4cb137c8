// The whole program against a local release feed: every mode, and the failures that a player can
// meet, checked by exit status, diagnostic lines, the files left on disk and the started client.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/feed_base.h"
#include "support/quote.h"
#include "test_support/feed.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;

using e2e::kBase;

std::string crlf(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    make_client("1.0", "one");
    make_client("2.0", "two");
  }

  fs::path data() const { return tmp_.path() / "home" / "godot" / "app_userdata" / "Velmora"; }
  fs::path info_file() const { return data() / "update_info"; }
  fs::path client_exe() const { return data() / "client" / "velmora.x86_64"; }
  fs::path client_log() const { return tmp_.path() / "client.log"; }
  fs::path cwd() const { return tmp_.path() / "cwd"; }
  fs::path client_src(const std::string& tag) const { return tmp_.path() / ("client-" + tag); }

  // A client folder: the sample client plus a data file naming the version.
  void make_client(const std::string& tag, const std::string& word) {
    fs::create_directories(client_src(tag) / "data");
    fs::copy_file(VELMORA_SAMPLE_CLIENT, client_src(tag) / "velmora.x86_64");
    std::ofstream(client_src(tag) / "data" / ("version-" + tag + ".txt")) << word;
  }

  void write_info(const std::string& bytes) {
    fs::create_directories(data());
    std::ofstream(info_file(), std::ios::binary) << bytes;
  }

  // The updater run as a player would, without a display unless one is named.
  test_support::RunResult updater(std::vector<std::string> args,
                                  std::optional<std::string> display = std::nullopt) {
    fs::create_directories(cwd());
    args.insert(args.begin(), VELMORA_UPDATER_EXE);
    return test_support::run(args,
                             {{"XDG_DATA_HOME", (tmp_.path() / "home").string()},
                              {"DISPLAY", display},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"VELMORA_SAMPLE_CLIENT_LOG", client_log().string()}},
                             cwd());
  }

  std::string head_lines() const {
    return "Application path: " + support::quoted(VELMORA_UPDATER_EXE) +
           "\nUpdater path: " + support::quoted((data() / "velmora-updater").string()) +
           "\nPath: " + support::quoted(info_file().string()) + "\n";
  }

  // The client's record of its start; empty when it never ran. The run has waited for every
  // process the updater started, the client included, so the record is complete.
  std::string client_record() const { return read_bytes(client_log()); }

  std::string started_record() const {
    return "{\"cwd\":\"" + cwd().string() + "\",\"args\":[]}\n";
  }

  test_support::TempDir tmp_;
  test_support::Feed feed_{VELMORA_TOOLS_DIR, tmp_.path() / "feed", std::stoi(VELMORA_E2E_PORT)};
};

TEST_F(UpdateRun, FirstRunInstallsTheNewestReleaseAndStartsIt) {
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  const fs::path package = feed_.add_release("1.0", "2026-11-01T10:00:00+01:00", client_src("1.0"));
  feed_.start();

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head_lines() +
                       "Running default install...\nRunning remote install...\n"
                       "Running local install...\nLaunching client...\n");
  EXPECT_EQ(read_bytes(info_file()), crlf({"[active]", "tag=\"release.2.0\"", "", "[release.2.0]",
                                           "created_at=\"2026-12-01T10:00:00+00:00\""}));
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
  EXPECT_FALSE(fs::exists(data() / "client" / "data" / "version-1.0.txt"));
  EXPECT_EQ(read_bytes(data() / "updates" / "velmora-2.0.zip"),
            read_bytes(feed_.root() / "packages" / "2.0" / "velmora-linux.zip"));
  EXPECT_NE(fs::status(client_exe()).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(client_record(), started_record());
  EXPECT_EQ(feed_.requests(),
            "GET /v1/client/latestVersions/release 200\nGET /packages/2.0/velmora-linux.zip 200\n"
            "GET /packages/2.0/velmora-linux.zip.pieces 404\n");
  (void)package;
}

// A tag published again with a later time is installed, and the record names it once, at the
// time of that install: it saves, and the next run finds the client current.
TEST_F(UpdateRun, ATagPublishedAgainWithALaterTimeIsInstalledAndRecordedOnce) {
  make_client("a", "a again");
  feed_.add_release("b", "2024-02-01T00:00:00Z", client_src("2.0"));
  feed_.add_release("a", "2024-03-01T00:00:00Z", client_src("a"));
  feed_.start();
  write_info(crlf({"[active]", "tag=\"release.b\"", "", "[release.a]",
                   "created_at=\"2024-01-01T00:00:00+00:00\"", "", "[release.b]",
                   "created_at=\"2024-02-01T00:00:00+00:00\""}));

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string record = crlf({"[active]", "tag=\"release.a\"", "", "[release.b]",
                                   "created_at=\"2024-02-01T00:00:00+00:00\"", "", "[release.a]",
                                   "created_at=\"2024-03-01T00:00:00+00:00\""});
  EXPECT_EQ(read_bytes(info_file()), record);
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-a.txt"), "a again");
  EXPECT_EQ(client_record(), started_record());

  r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head_lines() + "Running default install...\nLaunching client...\n");
  EXPECT_EQ(read_bytes(info_file()), record);
  EXPECT_EQ(client_record(), started_record() + started_record());
}

// Packages that real archivers write to a pipe install: bsdtar pads its output to a whole
// block (bytes after the end record), Info-ZIP puts each entry's sizes behind its data.
TEST_F(UpdateRun, PackagesStreamedByRealArchiversInstall) {
  const fs::path package = feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  for (const std::string command : {"bsdtar --format zip -cf - .", "zip -q -r - . | cat"}) {
    SCOPED_TRACE(command);
    fs::remove_all(data());
    fs::remove(client_log());
    auto made = test_support::run({"/bin/sh", "-c", command + " > " + package.string()}, {},
                                  client_src("2.0"));
    ASSERT_EQ(made.status, 0) << made.err;
    auto r = updater({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
    EXPECT_EQ(read_bytes(data() / "updates" / "velmora-2.0.zip"), read_bytes(package));
    EXPECT_EQ(client_record(), started_record());
  }
}

// A record that cannot be saved (a folder where its temporary file goes) fails the update with the
// installed client left as it was, and starts no client.
TEST_F(UpdateRun, ARecordThatCannotBeSavedLeavesTheInstalledClient) {
  feed_.add_release("1.0", "2026-11-01T10:00:00Z", client_src("1.0"));
  feed_.start();
  ASSERT_EQ(updater({}).status, 0);
  const std::string installed = read_bytes(info_file());
  feed_.stop();
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  fs::create_directories(data() / "update_info.tmp" / "inside");

  auto r = updater({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to save update info:\nIs a directory (os error 21)\n");
  EXPECT_EQ(read_bytes(info_file()), installed);
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-1.0.txt"), "one");
  EXPECT_FALSE(fs::exists(data() / "client" / "data" / "version-2.0.txt"));
  EXPECT_EQ(client_record(), started_record());
}

// A connection that breaks at 40% of the package is tried again within the run, asking only for
// the rest; a run that gives up keeps the partial file, and the next run continues it.
TEST_F(UpdateRun, ABrokenDownloadContinuesFromTheBytesOnDisk) {
  const fs::path package = feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start({"--cut-first", "1"});
  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "updates" / "velmora-2.0.zip"), read_bytes(package));
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
  EXPECT_EQ(
      feed_.requests(),
      "GET /v1/client/latestVersions/release 200\nGET /packages/2.0/velmora-linux.zip 200\n"
      "GET /packages/2.0/velmora-linux.zip.pieces 404\nGET /packages/2.0/velmora-linux.zip 206\n");
  feed_.stop();

  // Four breaks: the first try and three more, 1, 2 and 4 s apart; then the next run.
  fs::remove_all(data());
  feed_.start({"--cut-first", "4", "--cut-at", "0.2"});
  r = updater({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("HTTP error:\nFailed to read request body:\n")) << r.err;
  const fs::path part = data() / "updates" / "velmora-2.0.zip.part";
  ASSERT_TRUE(fs::exists(part));
  EXPECT_GT(fs::file_size(part), 0u);
  EXPECT_FALSE(fs::exists(data() / "updates" / "velmora-2.0.zip"));
  EXPECT_FALSE(fs::exists(data() / "client"));
  EXPECT_FALSE(fs::exists(info_file()));
  feed_.stop();

  feed_.start();
  r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "updates" / "velmora-2.0.zip"), read_bytes(package));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(data() / "updates" / "velmora-2.0.zip.part.info"));
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
  EXPECT_EQ(feed_.requests(),
            "GET /v1/client/latestVersions/release 200\nGET /packages/2.0/velmora-linux.zip 206\n"
            "GET /packages/2.0/velmora-linux.zip.pieces 404\n");
  EXPECT_EQ(client_record(), started_record() + started_record());
}

// The same with the window on a display (Xvfb, drawn by Mesa's software Vulkan driver).
TEST_F(UpdateRun, FirstRunWithTheWindowShowsItInstallsAndStartsTheClient) {
  const char* display = std::getenv("VELMORA_TEST_DISPLAY");
  if (display == nullptr || *display == '\0') {
    // Under CI a missing display is a failure, never a green skip.
    if (const char* ci = std::getenv("CI"); ci && *ci) FAIL() << "no VELMORA_TEST_DISPLAY under CI";
    GTEST_SKIP() << "needs VELMORA_TEST_DISPLAY (scripts/test starts Xvfb)";
  }
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();

  std::atomic<bool> done{false};
  test_support::RunResult r;
  std::thread run([&] {
    r = updater({}, display);
    done = true;
  });
  // The window, 320x400 and titled "Velmora Updater", is on the screen while the run lasts.
  bool window_seen = false;
  while (!done) {
    const auto tree =
        test_support::run({"/usr/bin/xwininfo", "-root", "-tree"}, {{"DISPLAY", display}});
    std::istringstream lines(tree.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" \"Velmora Updater\": ") != std::string::npos &&
          line.find(" 320x400+") != std::string::npos) {
        window_seen = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.join();
  EXPECT_TRUE(window_seen) << "no updater window on " << display;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, head_lines() +
                       "Running default install...\nRunning remote install...\n"
                       "Running local install...\nLaunching client...\n");
  EXPECT_EQ(read_bytes(info_file()), crlf({"[active]", "tag=\"release.2.0\"", "", "[release.2.0]",
                                           "created_at=\"2026-12-01T10:00:00+00:00\""}));
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
  EXPECT_EQ(client_record(), started_record());
  // The window's pipeline cache, kept for its next start.
  EXPECT_TRUE(fs::exists(data() / "pipeline_cache"));
  EXPECT_FALSE(fs::exists(data() / "pipeline_cache.tmp"));
}

TEST_F(UpdateRun, CurrentClientStartsWithoutDownload) {
  feed_.add_release("1.0", "2026-11-01T10:00:00Z", client_src("1.0"));
  feed_.start();
  ASSERT_EQ(updater({}).status, 0);
  const std::string info = read_bytes(info_file());
  fs::remove(client_log());
  fs::remove(feed_.request_log());

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head_lines() + "Running default install...\nLaunching client...\n");
  EXPECT_EQ(feed_.requests(), "GET /v1/client/latestVersions/release 200\n");
  EXPECT_EQ(read_bytes(info_file()), info);
  EXPECT_EQ(client_record(), started_record());
}

TEST_F(UpdateRun, NewerReleaseReplacesTheClientAndKeepsOldFiles) {
  feed_.add_release("1.0", "2026-11-01T10:00:00Z", client_src("1.0"));
  feed_.start();
  ASSERT_EQ(updater({}).status, 0);
  feed_.add_release("2.0", "2026-12-01T10:00:00.5Z", client_src("2.0"));

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(info_file()),
            crlf({"[active]", "tag=\"release.2.0\"", "", "[release.1.0]",
                  "created_at=\"2026-11-01T10:00:00+00:00\"", "", "[release.2.0]",
                  "created_at=\"2026-12-01T10:00:00.500+00:00\""}));
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-1.0.txt"), "one");
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
}

// A release staged for a share of installs: an install outside the share keeps the release
// before; once the share takes it in, it installs the staged release, and keeps it when the
// share rises to all; lowered again or halted, the share never takes it back. A list without a
// share never makes the install's identity.
TEST_F(UpdateRun, AStagedReleaseReachesTheInstallsOfItsShare) {
  feed_.add_release("1.0", "2026-11-01T10:00:00Z", client_src("1.0"));
  feed_.start();
  ASSERT_EQ(updater({}).status, 0);
  EXPECT_FALSE(fs::exists(data() / "install_id"));
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));

  // An identity whose place for 2.0 lies between the two shares used below: 0.4625, from the
  // first 8 bytes of BLAKE2b-512 of it, a zero byte and "2.0" (7665dc6bb4307afc, as Python's
  // hashlib.blake2b gives them).
  const std::string identity = "00000000000000000000000000000003";
  test_support::write_bytes(data() / "install_id", identity + "\n");
  const fs::path list = feed_.root() / "v1" / "client" / "latestVersions" / "release";
  const auto share = [&list](double fraction) {
    nlohmann::json document = nlohmann::json::parse(read_bytes(list));
    for (auto& entry : document["data"]) {
      if (entry["tag"] == "2.0") entry["rollout"] = fraction;
    }
    test_support::write_bytes(list, document.dump());
  };

  share(0.3);
  auto outside = updater({});
  EXPECT_EQ(outside.status, 0) << outside.err;
  EXPECT_EQ(outside.out, head_lines() + "Running default install...\nLaunching client...\n");
  EXPECT_FALSE(fs::exists(data() / "client" / "data" / "version-2.0.txt"));

  share(0.7);
  auto inside = updater({});
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");

  // Lowered below this install's point, or halted at 0, 2.0 stays: no install goes back to 1.0.
  for (const double lowered : {0.3, 0.0}) {
    share(lowered);
    auto kept = updater({});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, head_lines() + "Running default install...\nLaunching client...\n")
        << lowered;
    EXPECT_NE(read_bytes(info_file()).find("tag=\"release.2.0\""), std::string::npos);
    EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
  }

  share(1.0);
  auto all = updater({});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, head_lines() + "Running default install...\nLaunching client...\n");
  EXPECT_NE(read_bytes(info_file()).find("tag=\"release.2.0\""), std::string::npos);
  EXPECT_EQ(read_bytes(data() / "install_id"), identity + "\n");
}

// A list whose only release is staged away from this install starts the installed client.
TEST_F(UpdateRun, AListOfferingThisInstallNothingStartsTheInstalledClient) {
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  write_info(crlf({"[active]", "tag=\"release.1.0\"", "", "[release.1.0]",
                   "created_at=\"2026-11-01T10:00:00+00:00\""}));
  fs::create_directories(client_exe().parent_path());
  fs::copy_file(VELMORA_SAMPLE_CLIENT, client_exe());
  const fs::path list = feed_.root() / "v1" / "client" / "latestVersions" / "release";
  nlohmann::json document = nlohmann::json::parse(read_bytes(list));
  document["data"][0]["rollout"] = 0.5;
  test_support::write_bytes(list, document.dump());
  // An identity whose place for 2.0 lies outside that share: 0.8269, from the first 8 bytes of
  // BLAKE2b-512 as Python's hashlib gives them.
  const std::string identity = "00000000000000000000000000000001";
  test_support::write_bytes(data() / "install_id", identity + "\n");

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head_lines() + "Running default install...\nLaunching client...\n");
  EXPECT_EQ(client_record(), started_record());
  EXPECT_FALSE(fs::exists(data() / "updates"));
  EXPECT_NE(read_bytes(data() / "updater.log")
                .find("The version list offers this install none of its 1 releases"),
            std::string::npos);
}

TEST_F(UpdateRun, RemoteInstallOfADebugVersionRecordsItUnderDebug) {
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  write_info(crlf({"[active]", "tag=\"release.1.0\"", "", "[release.1.0]",
                   "created_at=\"2026-11-01T10:00:00+00:00\""}));

  auto r = updater({"--remote", "debug", "nightly-7", "2026-12-03T08:00:00.25+02:00",
                    std::string(kBase) + "/packages/2.0/velmora-linux.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      head_lines() + "Running remote install...\nRunning local install...\nLaunching client...\n");
  EXPECT_EQ(read_bytes(info_file()),
            crlf({"[active]", "tag=\"debug.nightly-7\"", "", "[debug.nightly-7]",
                  "created_at=\"2026-12-03T08:00:00.250+02:00\"", "", "[release.1.0]",
                  "created_at=\"2026-11-01T10:00:00+00:00\""}));
  EXPECT_TRUE(read_bytes(data() / "updates" / "velmora-nightly-7.zip") ==
              read_bytes(feed_.root() / "packages" / "2.0" / "velmora-linux.zip"));
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
  EXPECT_EQ(client_record(), started_record());
  // No version check: the one request is the download.
  EXPECT_EQ(
      feed_.requests(),
      "GET /packages/2.0/velmora-linux.zip 200\nGET /packages/2.0/velmora-linux.zip.pieces 404\n");
}

TEST_F(UpdateRun, LocalInstallUnpacksTheFileAndRecordsOnlyTheActiveVersion) {
  const fs::path package = feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));

  auto r = updater({"-l", "release", "local-2", package.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, head_lines() + "Running local install...\nLaunching client...\n");
  EXPECT_EQ(read_bytes(info_file()), crlf({"[active]", "tag=\"release.local-2\""}));
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
  EXPECT_NE(fs::status(client_exe()).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(data() / "updates"));
  EXPECT_EQ(client_record(), started_record());
}

// The default run's decision: the installed client is current when update_info's active version
// is on the channel named exactly "debug", or its tag is the newest release's byte for byte;
// otherwise the newest release is installed into the release channel. Either way the client starts,
// and the window closes after a pause (two when the client was current: one after the start, one
// before the close).
struct Decision {
  const char* name;
  std::string active;  // update_info's active version
  bool current;        // whether the installed client is current
};

void PrintTo(const Decision& d, std::ostream* os) {
  *os << d.name;
}

class UpdateRunDecision : public UpdateRun, public ::testing::WithParamInterface<Decision> {
 protected:
  // Runs the updater with standard output on a pipe: its output, its status, and the time from
  // "Launching client..." coming out to the updater's end.
  struct Timed {
    test_support::RunResult result;
    std::optional<std::chrono::milliseconds> launch_to_exit;
  };
  Timed timed_updater() {
    fs::create_directories(cwd());
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_DATA_HOME", (tmp_.path() / "home").c_str(), 1);
      ::setenv("VELMORA_SAMPLE_CLIENT_LOG", client_log().c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      if (::chdir(cwd().c_str()) != 0) ::_exit(126);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(VELMORA_UPDATER_EXE, VELMORA_UPDATER_EXE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    Timed timed;
    std::optional<std::chrono::steady_clock::time_point> launched;
    char buffer[4096];
    // Until the end of output: the updater and the client it started (which inherits the pipe)
    // have both ended.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      timed.result.out.append(buffer, static_cast<std::size_t>(n));
      if (!launched && timed.result.out.find("Launching client...\n") != std::string::npos) {
        launched = std::chrono::steady_clock::now();
        // Its end is taken by waiting for it, not from the end of output.
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        timed.launch_to_exit = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - *launched);
        timed.result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      }
    }
    ::close(out[0]);
    if (!launched) {
      int wstatus = 0;
      ::waitpid(pid, &wstatus, 0);
      timed.result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    return timed;
  }
};

TEST_P(UpdateRunDecision, InstallsUnlessCurrentStartsTheClientAndPausesBeforeTheClose) {
  const Decision& d = GetParam();
  const fs::path package = feed_.add_release("v2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  fs::create_directories(client_exe().parent_path());
  fs::copy_file(VELMORA_SAMPLE_CLIENT, client_exe());
  const std::string info = crlf({"[active]", "tag=\"" + d.active + "\""});
  write_info(info);

  const Timed run = timed_updater();
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(client_record(), started_record());
  if (d.current) {
    EXPECT_EQ(run.result.out, head_lines() + "Running default install...\nLaunching client...\n");
    EXPECT_EQ(feed_.requests(), "GET /v1/client/latestVersions/release 200\n");
    EXPECT_EQ(read_bytes(info_file()), info);
    EXPECT_FALSE(fs::exists(data() / "client" / "data" / "version-2.0.txt"));
  } else {
    EXPECT_EQ(run.result.out, head_lines() +
                                  "Running default install...\nRunning remote install...\n"
                                  "Running local install...\nLaunching client...\n");
    EXPECT_EQ(
        feed_.requests(),
        "GET /v1/client/latestVersions/release 200\nGET /packages/v2.0/velmora-linux.zip 200\n"
        "GET /packages/v2.0/velmora-linux.zip.pieces 404\n");
    EXPECT_EQ(read_bytes(info_file()),
              crlf({"[active]", "tag=\"release.v2.0\"", "", "[release.v2.0]",
                    "created_at=\"2026-12-01T10:00:00+00:00\""}));
    EXPECT_EQ(read_bytes(data() / "client" / "data" / "version-2.0.txt"), "two");
    EXPECT_TRUE(read_bytes(data() / "updates" / "velmora-v2.0.zip") == read_bytes(package));
  }
  // 250 ms per pause, less what a busy machine may take to pass the line on to this process.
  ASSERT_TRUE(run.launch_to_exit.has_value()) << run.result.out;
  EXPECT_GE(*run.launch_to_exit, std::chrono::milliseconds(d.current ? 450 : 200));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateRunDecision,
    ::testing::Values(Decision{"SameTag", "release.v2.0", true},
                      Decision{"TagDiffersInLetterCase", "release.V2.0", false},
                      Decision{"DebugChannel", "debug.nightly", true},
                      Decision{"CapitalisedDebugChannel", "Debug.nightly", false},
                      Decision{"BetaChannel", "beta.nightly", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Failure {
  const char* name;
  std::vector<std::string> args;
  std::string info;          // update_info content before the run ("" = none)
  bool serve;                // whether the feed server runs
  std::string expected_err;  // what the dialog would show; "{DATA}" stands for the data folder
  bool prefix = false;       // the rest is a library's own text (curl's, libzip's)
  bool client = false;       // whether a client is installed (the one update_info names)
  std::string listing = "";  // the version list the feed serves instead of its own
  bool downloaded = false;   // whether the package was downloaded (and kept in updates/)
};

void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}

class UpdateRunFailure : public UpdateRun, public ::testing::WithParamInterface<Failure> {};

TEST_P(UpdateRunFailure, IsReportedOnceStartsNoClientAndKeepsTheRecord) {
  const Failure& f = GetParam();
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  if (!f.listing.empty()) {
    std::ofstream(feed_.root() / "v1" / "client" / "latestVersions" / "release",
                  std::ios::binary | std::ios::trunc)
        << f.listing;
  }
  if (f.serve) feed_.start();
  if (!f.info.empty()) write_info(f.info);
  if (f.client) {
    fs::create_directories(client_exe().parent_path());
    fs::copy_file(VELMORA_SAMPLE_CLIENT, client_exe());
  }

  std::vector<std::string> args;
  for (const auto& a : f.args) {
    std::string s = a;
    if (auto pos = s.find("{TMP}"); pos != std::string::npos)
      s.replace(pos, 5, tmp_.path().string());
    args.push_back(s);
  }
  auto r = updater(args);
  std::string expected = f.expected_err;
  if (auto pos = expected.find("{DATA}"); pos != std::string::npos) {
    expected.replace(pos, 6, data().string());
  }
  if (auto pos = expected.find("{TMP}"); pos != std::string::npos) {
    expected.replace(pos, 5, tmp_.path().string());
  }
  EXPECT_EQ(r.status, 1);
  if (f.prefix) {
    EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
  } else {
    EXPECT_EQ(r.err, expected + "\n");
  }
  // An installed client that the record names is left alone: not even tried.
  if (f.client) {
    EXPECT_EQ(r.out.find("Launching client..."), std::string::npos) << r.out;
  }
  EXPECT_EQ(client_record(), "");
  EXPECT_EQ(fs::exists(data() / "updates"), f.downloaded);
  if (!f.info.empty()) {
    EXPECT_EQ(read_bytes(info_file()), f.info);
  }
  // Whatever the server sent, the log holds only the program's own lines, each stamped, with no
  // control character in them.
  static const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z [^\x00-\x1f\x7f]*)");
  std::istringstream log(read_bytes(data() / "updater.log"));
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << support::quoted(line);
  }
}

const std::string kActive10 = crlf({"[active]", "tag=\"release.1.0\""});

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateRunFailure,
    ::testing::Values(
        // The installed client is not started when the newest release cannot be learnt.
        Failure{"ServerDown",
                {},
                kActive10,
                false,
                std::string("HTTP error:\nGET request failed to ") + kBase +
                    "/v1/client/latestVersions/release:\nFailed to connect to 127.0.0.1 port " +
                    VELMORA_E2E_PORT,
                true,
                true},
        Failure{"EmptyVersionList",
                {},
                kActive10,
                true,
                "HTTP error:\nNo updates available",
                false,
                true,
                R"({"data": []})"},
        // A tag that would begin a forged line of the log is damage: the list is refused.
        Failure{"ControlInTag",
                {},
                kActive10,
                true,
                "HTTP error:\nTag value holds a control character",
                false,
                true,
                R"({"data": [{"tag": "2.0\n2026-12-01T10:00:00.000Z Key list: serial 99\u001b[8m",
                    "created_at": "2026-12-01T10:00:00Z"}]})"},
        Failure{"ConfigError",
                {},
                crlf({"[release.x]", "tag=y"}),
                true,
                "Config error:\nMissing created_at key for update x on channel release"},
        Failure{"BadChannelInRecord",
                {},
                crlf({"[beta.x]", "created_at=\"2021-01-01T00:00:00Z\""}),
                true,
                "Config error:\nUnrecognized update channel beta"},
        // Hand-edited tags that the record could not write back as they read.
        Failure{"HandEditedBracketInASectionName",
                {},
                crlf({"[release.a\\]b]", "created_at=\"2021-01-01T00:00:00Z\""}),
                true,
                "Config error:\nUnsupported tag \"a]b\" on channel release: it cannot be "
                "recorded in the update info."},
        Failure{"HandEditedQuoteInTheActiveTag",
                {},
                crlf({"[active]", "tag=release.a\"b"}),
                true,
                "Config error:\nUnsupported tag \"a\"b\" on channel release: it cannot be "
                "recorded in the update info."},
        Failure{"RemoteBadCreatedAt",
                {"--remote", "release", "3.0", "yesterday", "http://x/"},
                kActive10,
                true,
                "Failed to parse DateTime from created_at argument:\n"
                "input contains invalid characters"},
        Failure{"LocalMissingArchive",
                {"-l", "release", "3.0", "{TMP}/missing.zip"},
                kActive10,
                true,
                "Failed to read zip {TMP}/missing.zip:\nNo such file or directory (os error 2)"},
        Failure{"RemoteNotAZip",
                {"-r", "release", "3.0", "2026-12-02T00:00:00Z",
                 std::string(kBase) + "/packages/3.0/velmora-linux.zip"},
                kActive10,
                true,
                "Failed to unzip to client folder:\n",
                true,
                false,
                "",
                true},
        // Nothing listens on port 1: the download fails before anything is written.
        Failure{"RemoteDownloadFails",
                {"-r", "release", "3.0", "2026-12-02T00:00:00Z",
                 "http://127.0.0.1:1/packages/3.0/velmora-linux.zip"},
                kActive10,
                true,
                "HTTP error:\nGET request failed to "
                "http://127.0.0.1:1/packages/3.0/velmora-linux.zip:\n"
                "Failed to connect to 127.0.0.1 port 1",
                true},
        Failure{"CurrentClientMissing",
                {},
                crlf({"[active]", "tag=\"release.2.0\""}),
                true,
                "Failed to launch child process:\n{DATA}/client/velmora.x86_64"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
