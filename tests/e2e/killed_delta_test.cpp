// A delta that takes pieces of a changed pack from the old archive, killed while it fetches the
// pieces it lacks (the process ends at once, as when a player kills it): the next run does the
// delta again and leaves the data folder as a run that was never killed leaves it. Both releases
// are published by velmora-publish add; the server, on the feed's port, counts what it sends and
// holds one answer for as long as the test needs it held.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fetch/piece_index.h"
#include "test_support/files.h"
#include "test_support/pack.h"
#include "test_support/range_server.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "test_support/tree.h"

extern char** environ;

namespace velmora::killed_delta {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr std::size_t kMiB = std::size_t{1} << 20;
const std::string kPackage = "/packages/2.0/velmora-linux.zip";

// The pack with a change at each of its first seven MiB: 300 bytes changed in place at the odd
// ones, 5,000 inserted at the even ones (everything after them moves). The delta fetches a run
// for each, more than it asks for at once, so that the rebuild has written the first ones when it
// asks for the last.
std::string changed(std::string data) {
  for (std::size_t at = 7; at >= 1; --at) {
    if (at % 2 == 1) {
      for (std::size_t i = 0; i < 300; ++i) data[at * kMiB + i] ^= 0x5a;
    } else {
      data.insert(at * kMiB, 5000, 'z');
    }
  }
  return data;
}

// The names in `folder`, sorted.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
  return out;
}

struct Program {
  const char* name;
  const char* path;
};

void PrintTo(const Program& program, std::ostream* os) {
  *os << program.name;
}

class KilledDelta : public ::testing::TestWithParam<Program> {
 protected:
  fs::path feed() const { return tmp_.path() / "feed"; }
  fs::path client_src() const { return tmp_.path() / "client-src"; }
  fs::path published(const std::string& tag) const {
    return feed() / "packages" / tag / "velmora-linux.zip";
  }
  fs::path home(const std::string& name) const { return tmp_.path() / name; }
  static fs::path data(const fs::path& home) { return home / "godot" / "app_userdata" / "Velmora"; }
  static fs::path updates(const fs::path& home) { return data(home) / "updates"; }
  fs::path client_log() const { return tmp_.path() / "client.log"; }

  // Publishes the client folder as `tag` and serves the feed as it then is.
  void publish(const std::string& tag, const std::string& created_at) {
    auto r = test_support::run({VELMORA_PUBLISH_EXE, "add", feed().string(), "--tag", tag,
                                "--created-at", created_at, "--client", client_src().string(),
                                "--key", VELMORA_TEST_RELEASE_KEY});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& entry : fs::recursive_directory_iterator(feed())) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = read_bytes(entry.path());
      server_.put("/" + fs::relative(entry.path(), feed()).string(),
                  std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
  }

  std::map<std::string, std::optional<std::string>> environment(const fs::path& home) const {
    return {{"XDG_DATA_HOME", home.string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"VELMORA_SAMPLE_CLIENT_LOG", client_log().string()}};
  }

  // A default run of the program with its data folder below `home`, waited for with the client
  // it starts.
  test_support::RunResult run(const fs::path& home) {
    fs::create_directories(tmp_.path() / "cwd");
    fs::remove(client_log());
    return test_support::run({GetParam().path}, environment(home), tmp_.path() / "cwd");
  }

  // The same run started and not waited for: its process id.
  pid_t start(const fs::path& home) {
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::size_t equals = entry.find('=');
      env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [key, value] : environment(home)) env[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : env) {
      if (value) entries.push_back(key + "=" + *value);
    }
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = GetParam().path;
    char* argv[] = {program.data(), nullptr};
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(null);
    return pid;
  }

  // Release 1.0 installed whole below `home`: the whole download keeps the index it fetched with
  // the package beside the archive, for the next delta.
  void install_first(const fs::path& home) {
    auto r = run(home);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(read_bytes(data(home) / "client" / "velmora.pck"), first_);
    ASSERT_EQ(read_bytes(updates(home) / "velmora-1.0.zip.pieces"),
              read_bytes(published("1.0").string() + ".pieces"));
  }

  test_support::TempDir tmp_;
  test_support::RangeServer server_{std::stoi(VELMORA_E2E_PORT)};
  const std::string first_ = test_support::mixed_pack(8 * kMiB, 41);
};

// What a delta costs beyond the pieces that the old index lacks: the end of the package, the new
// index, the local headers, the signature and runs joined across short copies.
constexpr std::uint64_t kOverhead = 400 * 1024;

TEST_P(KilledDelta, TheNextRunDoesTheDeltaAgainAndEndsAsAnUnbrokenOne) {
  fs::create_directories(client_src());
  fs::copy_file(VELMORA_SAMPLE_CLIENT, client_src() / "velmora.x86_64");
  write_bytes(client_src() / "velmora.pck", first_);
  publish("1.0", "2026-11-01T10:00:00Z");
  if (HasFatalFailure()) return;
  const fs::path reference = home("reference");
  const fs::path killed = home("killed");
  for (const fs::path& h : {reference, killed}) {
    install_first(h);
    if (HasFatalFailure()) return;
  }
  const auto installed_one = test_support::snapshot(data(killed));

  const std::string second = changed(first_);
  write_bytes(client_src() / "velmora.pck", second);
  publish("2.0", "2026-12-01T10:00:00Z");
  if (HasFatalFailure()) return;
  const std::string package = read_bytes(published("2.0"));
  const std::string index_text = read_bytes(published("2.0").string() + ".pieces");
  const auto old_index =
      logic::parse_piece_index(read_bytes(published("1.0").string() + ".pieces"));
  const auto index = logic::parse_piece_index(index_text);
  ASSERT_TRUE(old_index && index);
  ASSERT_EQ(index->entries.size(), 1u);
  const logic::PiecedEntry& pck = index->entries[0];
  // The pieces that 1.0 lacks, and where the package holds the pack from the middle of its
  // seventh MiB on (the last change lies beyond).
  std::set<logic::PieceHash> held;
  for (const logic::Piece& piece : old_index->entries.at(0).pieces) held.insert(piece.hash);
  std::uint64_t fresh = 0;
  std::uint64_t hold_from = 0;
  std::uint64_t at = pck.offset;
  std::uint64_t unpacked = 0;
  for (const logic::Piece& piece : pck.pieces) {
    if (!held.contains(piece.hash)) fresh += piece.compressed;
    if (unpacked < 13 * kMiB / 2) hold_from = at + piece.compressed;
    at += piece.compressed;
    unpacked += piece.uncompressed;
  }
  const std::uint64_t pck_end = pck.offset + pck.compressed;

  // The run never killed: what the killed one must come to.
  auto r = run(reference);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(read_bytes(data(reference) / "client" / "velmora.pck"), second);
  const std::string reference_log = read_bytes(data(reference) / "updater.log");
  ASSERT_NE(reference_log.find(" of them pieces of changed entries)"), std::string::npos)
      << reference_log;

  // Killed while the rebuild waits for the ranges of the pack's last MiB: the ones before were
  // answered and written.
  server_.hold_once([&](const std::string& path, std::uint64_t first, std::uint64_t) {
    return path == kPackage && first >= hold_from && first < pck_end;
  });
  server_.reset();
  const pid_t pid = start(killed);
  ASSERT_GT(pid, 0);
  // Readable once the run has ended.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(ended, 0);
  pollfd waits[] = {{server_.held_event(), POLLIN, 0}, {ended, POLLIN, 0}};
  (void)::poll(waits, 2, 60000);
  const bool was_held = (waits[0].revents & POLLIN) != 0;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ended);
  server_.release();
  ASSERT_TRUE(was_held)
      << "the run did not ask for the last MiB (it ended, or a minute passed); status " << status
      << "; its log:\n"
      << read_bytes(data(killed) / "updater.log");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_GT(server_.sent(), 0u);

  // The kill left the client and the record of 1.0, and the partial package.
  const fs::path part = updates(killed) / "velmora-2.0.zip.part";
  EXPECT_EQ(names(updates(killed)),
            (std::set<std::string>{"velmora-1.0.zip", "velmora-1.0.zip.info",
                                   "velmora-1.0.zip.pieces", "velmora-2.0.zip.part"}));
  ASSERT_TRUE(fs::exists(part));
  EXPECT_GT(fs::file_size(part), kMiB);
  EXPECT_LT(fs::file_size(part), hold_from);
  auto left = test_support::snapshot(data(killed));
  left.erase("updates/velmora-2.0.zip.part");
  left.erase("updater.log");
  auto before = installed_one;
  before.erase("updater.log");
  EXPECT_EQ(left, before);
  const std::size_t logged_before = read_bytes(data(killed) / "updater.log").size();

  server_.reset();
  r = run(killed);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(client_log()));
  const std::uint64_t sent = server_.sent();

  // 2.0 installed exactly: every file the package's, the record and the updates folder as the
  // run never killed left them.
  EXPECT_EQ(names(data(killed) / "client"), names(client_src()));
  for (const std::string& name : names(client_src())) {
    EXPECT_EQ(read_bytes(data(killed) / "client" / name), read_bytes(client_src() / name)) << name;
  }
  EXPECT_EQ(test_support::snapshot(data(killed) / "client"),
            test_support::snapshot(data(reference) / "client"));
  EXPECT_EQ(read_bytes(data(killed) / "update_info"), read_bytes(data(reference) / "update_info"));
  EXPECT_NE(read_bytes(data(killed) / "update_info").find("[release.2.0]"), std::string::npos);
  EXPECT_EQ(names(data(killed)), names(data(reference)));
  EXPECT_EQ(names(updates(killed)),
            (std::set<std::string>{"velmora-2.0.zip", "velmora-2.0.zip.pieces"}));
  EXPECT_EQ(names(updates(killed)), names(updates(reference)));
  EXPECT_TRUE(read_bytes(updates(killed) / "velmora-2.0.zip") == package);
  EXPECT_TRUE(read_bytes(updates(killed) / "velmora-2.0.zip.pieces") == index_text);

  // What the second run did, in its own lines of the log: a delta that took pieces from 1.0's
  // archive, fetching little more than the pieces 1.0 lacks.
  const std::string log = read_bytes(data(killed) / "updater.log").substr(logged_before);
  std::smatch delta;
  ASSERT_TRUE(std::regex_search(
      log, delta,
      std::regex("Delta download: \\d+ bytes fetched in \\d+ requests \\(\\d+ round trips\\), "
                 "(\\d+) of " +
                 std::to_string(package.size()) +
                 " bytes copied from the installed version's archive \\((\\d+) of them pieces of "
                 "changed entries\\)\n")))
      << log;
  EXPECT_GT(std::stoull(delta[2]), pck.compressed / 2) << log;
  EXPECT_EQ(log.find("not used"), std::string::npos) << log;
  EXPECT_LE(sent, fresh + index_text.size() + kOverhead);
  EXPECT_LT(sent, package.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(Programs, KilledDelta,
                         ::testing::Values(Program{"signed", VELMORA_SIGNED_UPDATER_EXE},
                                           Program{"without_a_key", VELMORA_UPDATER_EXE}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::killed_delta
