// One updater at a time, and the log each run leaves for support: real updaters against a local
// feed (or a server that never answers, to keep one busy), with the data folder checked file by
// file and the log line by line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/feed_base.h"
#include "support/log.h"
#include "support/quote.h"
#include "test_support/feed.h"
#include "test_support/files.h"
#include "test_support/run.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

using e2e::kBase;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of a default run's standard output that installed `tag` from the feed, with the log's
// own note of what it installs and from where.
std::vector<std::string> install_lines(const std::string& out, const std::string& tag) {
  std::vector<std::string> lines = lines_of(out);
  const auto at = std::find(lines.begin(), lines.end(), "Running default install...");
  if (at != lines.end()) {
    lines.insert(at + 1, "Installing release " + tag + " from " + std::string(kBase) +
                             "/packages/" + tag + "/velmora-linux.zip");
  }
  // The whole download's note on the package's piece index, which the feed does not serve.
  const auto remote = std::find(lines.begin(), lines.end(), "Running remote install...");
  if (remote != lines.end()) {
    lines.insert(remote + 1,
                 "No piece index fetched with the package: the server has no piece index (status "
                 "404)");
  }
  return lines;
}

// Every file below `root` (but the log) with its content: what a run must leave as it was.
std::map<std::string, std::string> snapshot_but_log(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (name.starts_with("updater.log")) continue;
    files[name] = entry.is_regular_file() ? read_bytes(entry.path()) : "(folder)";
  }
  return files;
}

// A run of the updater with a data folder of its own; the table cases below prepare it and read it.
class DataFolderRun : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(cwd());
    fs::create_directories(client_src() / "data");
    fs::copy_file(VELMORA_SAMPLE_CLIENT, client_src() / "velmora.x86_64");
    std::ofstream(client_src() / "data" / "version.txt") << "two";
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path data() const { return home() / "godot" / "app_userdata" / "Velmora"; }
  fs::path log() const { return data() / "updater.log"; }
  fs::path cwd() const { return tmp_.path() / "cwd"; }
  fs::path client_log() const { return tmp_.path() / "client.log"; }
  fs::path client_src() const { return tmp_.path() / "client-2.0"; }

  std::map<std::string, std::optional<std::string>> environment(
      std::optional<std::string> display = std::nullopt) const {
    return {{"XDG_DATA_HOME", home().string()},
            {"DISPLAY", std::move(display)},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"VELMORA_SAMPLE_CLIENT_LOG", client_log().string()}};
  }

  // The updater run as a player would, waited for with everything it started; with its window
  // on `display`, if any.
  test_support::RunResult updater(std::vector<std::string> args,
                                  std::optional<std::string> display = std::nullopt) {
    args.insert(args.begin(), VELMORA_UPDATER_EXE);
    return test_support::run(args, environment(std::move(display)), cwd());
  }

  std::string head_lines(const std::string& program = VELMORA_UPDATER_EXE) const {
    return "Application path: " + support::quoted(program) +
           "\nUpdater path: " + support::quoted((data() / "velmora-updater").string()) + "\n";
  }
  std::string path_line() const {
    return "Path: " + support::quoted((data() / "update_info").string()) + "\n";
  }

  // The log's lines without their timestamps, each checked to begin with one (UTC, RFC 3339 with
  // milliseconds) no earlier than `since` and not in the future.
  std::vector<std::string> log_texts(const std::string& since) const {
    static const std::regex stamped(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (.*))");
    const std::string now = support::log::timestamp(std::chrono::system_clock::now());
    std::vector<std::string> texts;
    std::string last = since;
    for (const std::string& line : lines_of(read_bytes(log()))) {
      std::smatch match;
      if (!std::regex_match(line, match, stamped)) {
        ADD_FAILURE() << "a line without its timestamp: " << line;
        continue;
      }
      EXPECT_GE(match[1].str(), last) << line;
      EXPECT_LE(match[1].str(), now) << line;
      last = match[1].str();
      texts.push_back(match[2].str());
    }
    return texts;
  }

  test_support::TempDir tmp_;
  test_support::Feed feed_{VELMORA_TOOLS_DIR, tmp_.path() / "feed", std::stoi(VELMORA_E2E_PORT)};
};

// ---------------------------------------------------------------------------------------------
// One updater at a time

class OneUpdater : public DataFolderRun {
 protected:
  // A server on the feed's port that takes connections and never answers: an updater that asks
  // it stays busy with the lock held (the stall limit is a minute away).
  void listen_silently() {
    silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent_, 0);
    const int yes = 1;
    ::setsockopt(silent_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(VELMORA_E2E_PORT)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "is another server on port " VELMORA_E2E_PORT "?";
    ASSERT_EQ(::listen(silent_, 16), 0);
  }

  // How many connections wait on the silent server.
  int waiting_connections() {
    int count = 0;
    for (int fd; (fd = ::accept4(silent_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      accepted_.push_back(fd);
      ++count;
    }
    return count;
  }

  // Starts an updater (default run) in the background, not waited for.
  void start_holder() {
    holder_ = ::fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      for (const auto& [key, value] : environment()) {
        value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str());
      }
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      ::execl(VELMORA_UPDATER_EXE, VELMORA_UPDATER_EXE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  void TearDown() override {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    for (int fd : accepted_) ::close(fd);
    if (silent_ >= 0) ::close(silent_);
  }

  int silent_ = -1;
  std::vector<int> accepted_;
  pid_t holder_ = 0;
};

TEST_F(OneUpdater, ASecondOneTouchesNothingUntilTheFirstIsKilled) {
  const fs::path package = feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src());
  listen_silently();
  start_holder();
  // Once it asks for the newest release, it has long taken the lock.
  pollfd asked{silent_, POLLIN, 0};
  ASSERT_EQ(::poll(&asked, 1, 30000), 1) << "the first updater never asked the server";

  const std::vector<std::vector<std::string>> modes = {
      {},
      {"--remote", "release", "2.0", "2026-12-01T10:00:00Z",
       std::string(kBase) + "/packages/2.0/velmora-linux.zip"},
      {"--local", "debug", "local-2", package.string()},
  };
  for (const auto& args : modes) {
    const auto files = snapshot_but_log(data());
    const std::vector<std::string> logged = log_texts("");

    auto r = updater(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, head_lines() + "Another update is running.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot_but_log(data()), files);
    EXPECT_EQ(read_bytes(client_log()), "");
    // The log gains this run's lines and nothing else.
    std::vector<std::string> expected = logged;
    for (const auto& line : lines_of(r.out)) expected.push_back(line);
    EXPECT_EQ(log_texts(""), expected);
  }
  // Only the first updater asked the server anything.
  EXPECT_EQ(waiting_connections(), 1);

  ::kill(holder_, SIGKILL);
  ::waitpid(holder_, nullptr, 0);
  holder_ = 0;
  for (int fd : accepted_) ::close(fd);
  accepted_.clear();
  ::close(silent_);
  silent_ = -1;
  feed_.start();

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head_lines() + path_line() +
                       "Running default install...\nRunning remote install...\n"
                       "Running local install...\nLaunching client...\n");
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "two");
  EXPECT_NE(read_bytes(client_log()), "");
}

// The started client gets no share of the lock: once the updater has ended, the client itself can
// take it (a client that had kept the updater's descriptor could not, as long as it runs).
TEST_F(OneUpdater, TheClientDoesNotInheritTheLock) {
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src());
  feed_.start();
  const fs::path probe = tmp_.path() / "lock-probe.log";
  auto env = environment();
  env["VELMORA_SAMPLE_CLIENT_LOCK"] = (data() / "updater.lock").string();
  env["VELMORA_SAMPLE_CLIENT_LOCK_LOG"] = probe.string();
  auto r = test_support::run({VELMORA_UPDATER_EXE}, env, cwd());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_bytes(client_log()), "");
  EXPECT_EQ(read_bytes(probe), "lock=taken\n");
}

// ---------------------------------------------------------------------------------------------
// The log

// A run and the log lines it must leave (behind their timestamps), with its output unchanged.
struct LogCase {
  const char* name;
  // Prepares the data folder and the feed; returns the arguments.
  std::function<std::vector<std::string>(DataFolderRun& run)> prepare;
  int status;
  // The log lines, from the finished run's output and the fixture.
  std::function<std::vector<std::string>(const DataFolderRun& run,
                                         const test_support::RunResult& r)>
      expected;
};

void PrintTo(const LogCase& c, std::ostream* os) {
  *os << c.name;
}

class RunLog : public DataFolderRun, public ::testing::WithParamInterface<LogCase> {};

TEST_P(RunLog, HoldsEachLineBehindItsTimeAndNothingChangesOnScreen) {
  const LogCase& c = GetParam();
  const std::vector<std::string> args = c.prepare(*this);
  const std::string since = support::log::timestamp(std::chrono::system_clock::now());
  auto r = updater(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(log_texts(since), c.expected(*this, r));
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunLog,
    ::testing::Values(
        // What an install prints, line for line, and the release it installs from where.
        LogCase{"AnInstall",
                [](DataFolderRun& run) {
                  run.feed_.add_release("2.0", "2026-12-01T10:00:00Z", run.client_src());
                  run.feed_.start();
                  return std::vector<std::string>{};
                },
                0,
                [](const DataFolderRun&, const test_support::RunResult& r) {
                  EXPECT_EQ(r.err, "");
                  return install_lines(r.out, "2.0");
                }},
        // The failure's message as standard error shows it, after its detailed form (which
        // standard error does not show).
        LogCase{"AFailureWithItsDetail",
                [](DataFolderRun& run) {
                  return std::vector<std::string>{"-l", "release", "1.0",
                                                  (run.tmp_.path() / "missing.zip").string()};
                },
                1,
                [](const DataFolderRun& run, const test_support::RunResult& r) {
                  const std::string zip = (run.tmp_.path() / "missing.zip").string();
                  EXPECT_EQ(r.err, "Failed to read zip " + zip +
                                       ":\nNo such file or directory (os error 2)\n");
                  return lines_of(r.out) +
                         std::vector<std::string>{
                             "Failure detail: ReadZip(" + support::quoted(zip) +
                             ", Os { code: 2, kind: NotFound, message: \"No such file or "
                             "directory\" })"} +
                         lines_of(r.err);
                }},
        // The copy that hands over and the installed copy it starts write to the same log.
        LogCase{"AHandOverAndTheInstalledCopy",
                [](DataFolderRun& run) {
                  const fs::path installed = run.data() / "velmora-updater";
                  fs::create_directories(installed.parent_path());
                  fs::copy_file(VELMORA_UPDATER_EXE, installed);
                  return std::vector<std::string>{"-l", "release", "1.0", "/nonexistent/x.zip"};
                },
                0,  // the hand-over's; the installed copy's failure is in the log
                [](const DataFolderRun& run, const test_support::RunResult&) {
                  const std::string installed = (run.data() / "velmora-updater").string();
                  return lines_of(run.head_lines() + run.head_lines(installed) + run.path_line()) +
                         std::vector<std::string>{
                             "Failure detail: ReadZip(\"/nonexistent/x.zip\", Os { code: 2, kind: "
                             "NotFound, message: \"No such file or directory\" })",
                             "Failed to read zip /nonexistent/x.zip:",
                             "No such file or directory (os error 2)"};
                }},
        // A fatal error's message: the installed copy cannot be started.
        LogCase{"AFatalError",
                [](DataFolderRun& run) {
                  const fs::path installed = run.data() / "velmora-updater";
                  fs::create_directories(installed.parent_path());
                  write_bytes(installed, "not a program");
                  fs::permissions(installed, fs::perms::owner_read);
                  return std::vector<std::string>{};
                },
                101,
                [](const DataFolderRun& run, const test_support::RunResult& r) {
                  EXPECT_TRUE(r.err.starts_with("Failed to launch updater.: Launch(")) << r.err;
                  return lines_of(run.head_lines()) + lines_of(r.err);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataFolderRun, EachRunAppendsAndAnOvergrownLogIsSetAside) {
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src());
  feed_.start();
  fs::create_directories(data());
  // Just past 1 MiB: the run sets it aside whole, replacing an older one.
  const std::string old(1024 * 1024 + 1, 'o');
  write_bytes(log(), old);
  write_bytes(data() / "updater.log.1", "older");

  auto first = updater({});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(read_bytes(data() / "updater.log.1") == old);
  const std::vector<std::string> first_lines = log_texts("");
  EXPECT_EQ(first_lines, install_lines(first.out, "2.0"));

  auto second = updater({});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(log_texts(""), first_lines + lines_of(second.out));
  EXPECT_TRUE(read_bytes(data() / "updater.log.1") == old);
}

// Something at the log's path that cannot be a log, or a data folder the player may not write:
// the run goes exactly as it would without a log.
struct UnwritableCase {
  const char* name;
  std::function<void(const fs::path& data, const fs::path& elsewhere)> prepare;
  bool read_only_folder = false;
  bool windowed = false;  // with the window (and its pipeline cache), on VELMORA_TEST_DISPLAY
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
  *os << c.name;
}

class NoLog : public DataFolderRun, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(NoLog, TheRunGoesOnAsBefore) {
  const UnwritableCase& c = GetParam();
  if (c.read_only_folder && ::geteuid() == 0) {
    GTEST_SKIP() << "root may write anywhere (scripts/test runs this suite unprivileged too)";
  }
  std::optional<std::string> display;
  if (c.windowed) {
    const char* test_display = std::getenv("VELMORA_TEST_DISPLAY");
    if (test_display == nullptr || *test_display == '\0') {
      VELMORA_CANNOT_RUN("needs VELMORA_TEST_DISPLAY (scripts/test starts Xvfb)");
    }
    display = test_display;
  }
  // The current release is installed: the run only asks and starts it.
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src());
  feed_.start();
  fs::create_directories(data());
  fs::copy(client_src(), data() / "client", fs::copy_options::recursive);
  const std::string info = "[active]\r\ntag=\"release.2.0\"\r\n";
  write_bytes(data() / "update_info", info);
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  write_bytes(elsewhere, "keep");
  c.prepare(data(), elsewhere);

  auto r = updater({}, display);
  fs::permissions(data(), fs::perms::owner_all);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            head_lines() + path_line() + "Running default install...\nLaunching client...\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(read_bytes(client_log()), "");
  EXPECT_EQ(read_bytes(data() / "update_info"), info);
  EXPECT_EQ(read_bytes(elsewhere), "keep");
  if (c.read_only_folder) {
    EXPECT_FALSE(fs::exists(data() / "updater.lock"));
    EXPECT_FALSE(fs::exists(log()));
    EXPECT_FALSE(fs::exists(data() / "pipeline_cache"));
    EXPECT_FALSE(fs::exists(data() / "pipeline_cache.tmp"));
  }
}

// A client folder that the player's account may not change: the message names the file and says
// what to do; the log keeps the detailed form with that file; nothing changes.
TEST_F(DataFolderRun, AFolderThatCannotBeChangedIsNamedWithWhatToDo) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write anywhere (scripts/test runs this suite unprivileged too)";
  }
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src());
  feed_.start();
  fs::create_directories(data() / "client" / "data");
  fs::copy_file(VELMORA_SAMPLE_CLIENT, data() / "client" / "velmora.x86_64");
  write_bytes(data() / "client" / "data" / "version.txt", "one");
  const std::string info = "[active]\r\ntag=\"release.1.0\"\r\n";
  write_bytes(data() / "update_info", info);
  fs::permissions(data() / "client" / "data", fs::perms::owner_read | fs::perms::owner_exec);
  const auto before = snapshot_but_log(data() / "client");

  auto r = updater({});
  fs::permissions(data() / "client" / "data", fs::perms::owner_all);
  const std::string file = (data() / "client" / "data" / "version.txt").string();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Failed to unzip to client folder:\nPermission denied (os error 13)\n"
            "The updater may not change `" +
                file +
                "`: make sure that your account may change the game's folder, or install "
                "the game in a folder of your own, then start the updater again.\n");
  const std::vector<std::string> lines = log_texts("");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Failure detail: Unzip(Os { code: 13, kind: PermissionDenied, message: "
                      "\"Permission denied\", path: " +
                          support::quoted(file) + " })"),
            lines.end())
      << read_bytes(log());
  EXPECT_EQ(snapshot_but_log(data() / "client"), before);
  EXPECT_EQ(read_bytes(data() / "update_info"), info);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoLog,
    ::testing::Values(UnwritableCase{"ALogFolder",
                                     [](const fs::path& data, const fs::path&) {
                                       fs::create_directory(data / "updater.log");
                                     }},
                      UnwritableCase{"ALogFifo",
                                     [](const fs::path& data, const fs::path&) {
                                       ::mkfifo((data / "updater.log").c_str(), 0644);
                                     }},
                      UnwritableCase{"ALogLinkIsNotFollowed",
                                     [](const fs::path& data, const fs::path& elsewhere) {
                                       fs::create_symlink(elsewhere, data / "updater.log");
                                     }},
                      // Neither the lock nor the log can be made there; the run needs neither.
                      UnwritableCase{"AReadOnlyDataFolder",
                                     [](const fs::path& data, const fs::path&) {
                                       fs::permissions(data, fs::perms(0555));
                                     },
                                     true},
                      // Nor the window's pipeline cache: the window draws without keeping it.
                      UnwritableCase{"AReadOnlyDataFolderWithTheWindow",
                                     [](const fs::path& data, const fs::path&) {
                                       fs::permissions(data, fs::perms(0555));
                                     },
                                     true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
