// The whole program against a local release feed: every mode, and the failures that a player can
// meet, checked by exit status, diagnostic lines, the files left on disk and the started client.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/quote.h"
#include "test_support/feed.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;

constexpr const char* kBase = "http://127.0.0.1:" VELMORA_E2E_PORT;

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

  test_support::RunResult updater(std::vector<std::string> args) {
    fs::create_directories(cwd());
    args.insert(args.begin(), VELMORA_UPDATER_EXE);
    return test_support::run(args,
                             {{"XDG_DATA_HOME", (tmp_.path() / "home").string()},
                              {"DISPLAY", std::nullopt},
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
            "GET /v1/client/latestVersions/release 200\nGET /packages/2.0/velmora-linux.zip 200\n");
  (void)package;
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

TEST_F(UpdateRun, ActiveDebugVersionIsNeverReplaced) {
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  fs::create_directories(data() / "client");
  fs::copy_file(VELMORA_SAMPLE_CLIENT, client_exe());
  write_info(crlf({"[active]", "tag=\"debug.nightly\""}));

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(feed_.requests(), "GET /v1/client/latestVersions/release 200\n");
  EXPECT_EQ(client_record(), started_record());
}

struct Failure {
  const char* name;
  std::vector<std::string> args;
  std::string info;          // update_info content before the run ("" = none)
  bool serve;                // whether the feed server runs
  std::string expected_err;  // what the dialog would show; "{DATA}" stands for the data folder
  bool prefix = false;       // the rest is a library's own text (curl's, libzip's)
  bool client = false;       // whether a client is installed (the one update_info names)
  std::string listing = "";  // the version list the feed serves instead of its own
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
  if (!f.info.empty()) {
    EXPECT_EQ(read_bytes(info_file()), f.info);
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
                true},
        Failure{"CurrentClientMissing",
                {},
                crlf({"[active]", "tag=\"release.2.0\""}),
                true,
                "Failed to launch child process:\n{DATA}/client/velmora.x86_64"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
