// The whole program as players start it: its output piped away, a launcher's descriptors left
// open, odd things in the data folder, a program name that is not text, read-only files in the
// package. Each run has a deadline, so a hang fails the test instead of stopping the suite.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "test_support/feed.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;

// Forks the real updater against a local feed inside a temporary folder, then judges it by exit
// status, output, installed files and the logs the sample client writes. A Start describes what
// differs from a normal launch; updater() turns it into environment, descriptors and program name,
// and polls the child until its deadline. It waits for the updater alone, so client_record() gives
// the client it launched time to report. Tests that install from the feed publish a release and
// start the feed before the run.
constexpr int kTimedOut = -2;

// Every member has a default, so a test names just what it changes. In env, a value of nullopt
// removes the variable. argv0 changes only the name the program sees, since the file executed
// stays the same.
struct Start {
  std::vector<std::string> args = {};                          // after the program name
  std::map<std::string, std::optional<std::string>> env = {};  // changes to the environment
  std::optional<std::string> argv0 = {};                       // else the program's path
  bool stdout_closed = false;  // standard output is a pipe whose reader has gone
};

class Players : public ::testing::Test {
 protected:
  void SetUp() override { make_client("2.0", "two"); }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path data() const { return home() / "godot" / "app_userdata" / "Velmora"; }
  fs::path info_file() const { return data() / "update_info"; }
  fs::path client_log() const { return tmp_.path() / "client.log"; }
  fs::path process_log() const { return tmp_.path() / "client-process.log"; }
  fs::path cwd() const { return tmp_.path() / "cwd"; }
  fs::path client_src(const std::string& tag) const { return tmp_.path() / ("client-" + tag); }

  // The word ends up in data/version.txt, which tests read back from the client folder to tell
  // which release was installed. Use a new tag for each call: copy_file throws when the program is
  // already there.
  void make_client(const std::string& tag, const std::string& word) {
    fs::create_directories(client_src(tag) / "data");
    fs::copy_file(VELMORA_SAMPLE_CLIENT, client_src(tag) / "velmora.x86_64");
    std::ofstream(client_src(tag) / "data" / "version.txt") << word;
  }

  // Runs the updater in `cwd()` with the data folder below `home()`, standard input /dev/null,
  // standard error captured, and descriptor 50 left open without close-on-exec (as a careless
  // launcher leaves one). Returns once the processes that it started have ended too; killed
  // after 60 seconds (status kTimedOut).
  test_support::RunResult updater(const Start& start) {
    fs::create_directories(cwd());
    const fs::path out_path = tmp_.path() / "out";
    const fs::path err_path = tmp_.path() / "err";
    std::map<std::string, std::optional<std::string>> env = {
        {"XDG_DATA_HOME", home().string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"VELMORA_SAMPLE_CLIENT_LOG", client_log().string()},
        {"VELMORA_SAMPLE_CLIENT_PROCESS_LOG", process_log().string()}};
    for (const auto& [key, value] : start.env) env[key] = value;
    std::vector<std::string> argv{start.argv0.value_or(VELMORA_UPDATER_EXE)};
    argv.insert(argv.end(), start.args.begin(), start.args.end());

    const pid_t pid = ::fork();
    if (pid == 0) {
      // A group of its own, so that a run past its deadline ends with the updater; this process
      // adopts the updater's orphans (the client it starts) and ends once they all have.
      ::setpgid(0, 0);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      for (const auto& [key, value] : env) {
        if (value) {
          ::setenv(key.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(key.c_str());
        }
      }
      if (::chdir(cwd().c_str()) != 0) ::_exit(126);
      ::dup2(::open("/dev/null", O_RDONLY), 0);
      if (start.stdout_closed) {
        int ends[2];
        if (::pipe(ends) != 0) ::_exit(126);
        ::close(ends[0]);
        ::dup2(ends[1], 1);
      } else {
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      }
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::dup2(err, 50);
      const pid_t program = ::fork();
      if (program == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(VELMORA_UPDATER_EXE, args.data());
        ::_exit(127);
      }
      int wstatus = 0;
      while (::waitpid(program, &wstatus, 0) < 0 && errno == EINTR) {
      }
      while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
      }
      ::_exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
    }
    test_support::RunResult result;
    for (int i = 0; i < 6000; ++i) {
      int wstatus = 0;
      if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.status == -1) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      result.status = kTimedOut;
    }
    result.out = read_bytes(out_path);
    result.err = read_bytes(err_path);
    return result;
  }

  // The client's record of its start; empty when it never ran (`updater` returns once every
  // process the updater started has ended).
  std::string client_record() const { return read_bytes(client_log()); }

  // Declared before feed_, which is built from its path; destruction runs in reverse, so the feed
  // goes before its folder.
  test_support::TempDir tmp_;
  test_support::Feed feed_{VELMORA_TOOLS_DIR, tmp_.path() / "feed", std::stoi(VELMORA_E2E_PORT)};
};

TEST_F(Players, AClosedStandardOutputIsSkippedAndTheInstallCompletes) {
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  auto r = updater({.stdout_closed = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "two");
  EXPECT_NE(client_record(), "");
}

TEST_F(Players, TheClientInheritsTheStandardStreamsOnly) {
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_NE(client_record(), "");
  EXPECT_EQ(read_bytes(process_log()), "fds=0,1,2\nsigpipe=default\n");
}

// Something that is not a regular file where the program opens one by its path.
struct OddFile {
  const char* name;
  // Prepares the data folder; may add arguments (a path to install from).
  std::function<void(const fs::path& data, const fs::path& tmp, std::vector<std::string>& args)>
      prepare;
  int status;
  std::string err;  // the standard error's start; "{TMP}" and "{DATA}" stand for those folders
  bool installed;   // the package's files are in the client folder afterwards
};

// GoogleTest finds this by its name and prints the case name instead of the bytes of the struct.
void PrintTo(const OddFile& c, std::ostream* os) {
  *os << c.name;
}

class PlayersOddFile : public Players, public ::testing::WithParamInterface<OddFile> {};

// Opening a FIFO for reading blocks until a writer comes, and none does here, so an updater that
// opened one this way would run into the deadline.
void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

TEST_P(PlayersOddFile, NeitherHangsNorLeadsOutside) {
  const OddFile& c = GetParam();
  const fs::path package = feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  // Gives the link case a real package under a fixed name.
  fs::copy_file(package, tmp_.path() / "package.zip");
  feed_.start();
  std::vector<std::string> args;
  c.prepare(data(), tmp_.path(), args);
  auto r = updater({.args = args});
  EXPECT_EQ(r.status, c.status) << r.err;
  std::string expected = c.err;
  // The table is built before any fixture has its folders, so the paths are filled in here. 5 and
  // 6 are the lengths of the two placeholders, and only the first occurrence of each is replaced.
  if (auto at = expected.find("{TMP}"); at != std::string::npos) {
    expected.replace(at, 5, tmp_.path().string());
  }
  if (auto at = expected.find("{DATA}"); at != std::string::npos) {
    expected.replace(at, 6, data().string());
  }
  // An empty expectation matches any text, so the successful cases rest on the status and the
  // installed file.
  EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
  EXPECT_EQ(fs::exists(data() / "client" / "data" / "version.txt"), c.installed);
  // Content here would mean that the download was written through the link. The cases that create
  // no victim read as empty too.
  EXPECT_EQ(read_bytes(tmp_.path() / "victim"), "");
}

const std::vector<std::string> kLocal{"-l", "release", "3.0"};

INSTANTIATE_TEST_SUITE_P(
    Table, PlayersOddFile,
    ::testing::Values(
        OddFile{"FifoAtTheInstalledUpdater",
                [](const fs::path& data, const fs::path&, std::vector<std::string>&) {
                  // Status 0 with the package installed shows that the FIFO was not taken for an
                  // installed copy: the run went on in place.
                  make_fifo(data / "velmora-updater");
                },
                0, "", true},
        OddFile{"FifoAtTheRecord",
                [](const fs::path& data, const fs::path&, std::vector<std::string>&) {
                  make_fifo(data / "update_info");
                },
                0, "", true},
        OddFile{"FifoAtTheDownloadedPackage",
                [](const fs::path& data, const fs::path&, std::vector<std::string>&) {
                  make_fifo(data / "updates" / "velmora-2.0.zip");
                },
                // The complete download takes the name by a rename: the FIFO is replaced, never
                // opened.
                0, "", true},
        OddFile{"LinkAtTheDownloadedPackage",
                [](const fs::path& data, const fs::path& tmp, std::vector<std::string>&) {
                  std::ofstream(tmp / "victim").flush();
                  fs::create_directories(data / "updates");
                  fs::create_symlink(tmp / "victim", data / "updates" / "velmora-2.0.zip");
                },
                0, "", true},
        OddFile{"LocalFifo",
                [](const fs::path&, const fs::path& tmp, std::vector<std::string>& args) {
                  make_fifo(tmp / "fifo.zip");
                  args = kLocal;
                  args.push_back((tmp / "fifo.zip").string());
                },
                1, "Failed to read zip {TMP}/fifo.zip:\nnot a regular file\n", false},
        OddFile{"LocalDevice",
                [](const fs::path&, const fs::path&, std::vector<std::string>& args) {
                  args = kLocal;
                  // Reading this device never reaches an end, so it has to be refused by its type
                  // and not by its content.
                  args.push_back("/dev/zero");
                },
                1, "Failed to read zip /dev/zero:\nnot a regular file\n", false},
        OddFile{"LocalLinkToAPackage",
                [](const fs::path&, const fs::path& tmp, std::vector<std::string>& args) {
                  // A link is judged by what it points to, so one that leads to a regular file is
                  // accepted.
                  fs::create_symlink(tmp / "package.zip", tmp / "link.zip");
                  args = kLocal;
                  args.push_back((tmp / "link.zip").string());
                },
                0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Players, AProgramNameThatIsNotTextDoesNotStopTheRun) {
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  auto r = updater({.argv0 = tmp_.path().string() + "/j\xe9r\xf4me/velmora-updater"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Application path: \"" + tmp_.path().string() +
                                "/j\xef\xbf\xbdr\xef\xbf\xbdme/velmora-updater\"\n"))
      << r.out;
  EXPECT_NE(client_record(), "");
}

// The updater runs in cwd(), so a relative HOME that was accepted would create its folders under
// cwd()/home. No feed is started, because the run ends before it would need one.
TEST_F(Players, ARelativeHomeCountsAsNone) {
  auto r = updater({.env = {{"XDG_DATA_HOME", std::nullopt}, {"HOME", "home"}}});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "Failed to get base dirs\n");
  EXPECT_FALSE(fs::exists(cwd() / "home"));
}

TEST_F(Players, ReadOnlyFilesOfAPackageDoNotBlockTheNextUpdate) {
  // The package stores the data file as 0444 and the program as 0555.
  fs::permissions(client_src("2.0") / "data" / "version.txt", fs::perms(0444));
  fs::permissions(client_src("2.0") / "velmora.x86_64", fs::perms(0555));
  feed_.add_release("2.0", "2026-12-01T10:00:00Z", client_src("2.0"));
  feed_.start();
  ASSERT_EQ(updater({}).status, 0);
  make_client("3.0", "three");
  fs::permissions(client_src("3.0") / "data" / "version.txt", fs::perms(0444));
  feed_.add_release("3.0", "2026-12-02T10:00:00Z", client_src("3.0"));

  auto r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "version.txt"), "three");
  // umask can only be read by setting it, so the second call puts the old value back. The updater
  // inherited the same mask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((data() / "client" / "data" / "version.txt").c_str(), &st), 0);
  // The owner always gets read and write, which lets a later update replace the file. With a mask
  // of 022, 0444 becomes 0644 and, for the program below, 0555 becomes 0755.
  EXPECT_EQ(st.st_mode & 07777, (0444 & ~mask) | 0600);
  ASSERT_EQ(::stat((data() / "client" / "velmora.x86_64").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, (0555 & ~mask) | 0600);
}

}  // namespace
}  // namespace velmora
