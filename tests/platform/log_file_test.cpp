/*
 * Checks how the log file is started, rotated, refused and shared between processes. The fixture
 * closes the log before and after each test, because it is reached through free functions and
 * would otherwise stay open from one test to the next. Each test starts the log in a temporary
 * folder, writes through the console or log functions, and reads the file back with its timestamps
 * masked. The two parameterised suites build on the same fixture and run one body per table row.
 */
#include "platform/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "platform/console.h"
#include "support/log.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

// The text of a log with every timestamp replaced by "@".
std::string unstamped(const std::string& text) {
  // The space after the Z belongs to the match, so a whole 25-character stamp such as
  // "2024-01-02T03:04:05.678Z " becomes a single "@".
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  return std::regex_replace(text, stamp, "@");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { support::log::close(); }
  // Runs before `dir_` is destroyed, so the log is closed first.
  void TearDown() override { support::log::close(); }

  fs::path log() const { return dir_.path() / "updater.log"; }
  fs::path previous() const { return dir_.path() / "updater.log.1"; }

  test_support::TempDir dir_;
};

TEST_F(LogFile, AppendsWhatTheProgramWritesFromItsFirstLineOn) {
  write_stderr("");  // nothing: no line
  // Written before the log is started, yet expected as its first line: early output has to be kept
  // until there is a file to put it in.
  write_stdout("Application path: \"x\"\n");
  ASSERT_TRUE(start_log_file(log(), previous(), LogRotation::RotatePastLimit));
  // One call with two lines has to give two stamped lines. The note below has no newline of its
  // own and still has to end its line.
  write_stderr("Failed to read zip x:\nNo such file\n");
  support::log::note("Failure detail: ReadZip(\"x\")");
  EXPECT_EQ(unstamped(read_bytes(log())),
            "@Application path: \"x\"\n@Failed to read zip x:\n@No such file\n"
            "@Failure detail: ReadZip(\"x\")\n");
  // The umask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  EXPECT_FALSE(fs::exists(previous()));
}

// An existing log of a given size: appended to, or set aside first (replacing an older one).
struct RotationCase {
  const char* name;
  std::uintmax_t size;
  LogRotation rotation;
  bool set_aside;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.name;
}

class LogFileRotation : public LogFile, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogFileRotation, SetsAsideOnlyALogPastTheLimit) {
  const RotationCase& c = GetParam();
  const std::string old(c.size, 'o');
  write_bytes(log(), old);
  write_bytes(previous(), "older");
  ASSERT_TRUE(start_log_file(log(), previous(), c.rotation));
  support::log::record("this run\n");
  const std::string text = read_bytes(log());
  if (c.set_aside) {
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole log.
    EXPECT_TRUE(read_bytes(previous()) == old);
    EXPECT_EQ(unstamped(text), "@this run\n");
  } else {
    EXPECT_EQ(read_bytes(previous()), "older");
    // 34 is the 25-character stamp plus the 9 bytes of "this run\n". It is an assertion because
    // substr below throws if the text is shorter than the old log.
    ASSERT_EQ(text.size(), old.size() + 34);
    EXPECT_TRUE(text.starts_with(old));
    EXPECT_EQ(unstamped(text.substr(old.size())), "@this run\n");
  }
}

// The limit itself still counts as small: exactly kLogRotationSize bytes are appended to, and one
// byte more is set aside. With Keep the size does not matter.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFileRotation,
    ::testing::Values(
        RotationCase{"Small", 10, LogRotation::RotatePastLimit, false},
        RotationCase{"AtTheLimit", kLogRotationSize, LogRotation::RotatePastLimit, false},
        RotationCase{"PastTheLimit", kLogRotationSize + 1, LogRotation::RotatePastLimit, true},
        RotationCase{"PastTheLimitKept", kLogRotationSize + 1, LogRotation::Keep, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Something at the log's path that cannot be a log: skipped, without blocking, touching nothing.
struct UnusableCase {
  const char* name;
  std::function<void(const fs::path& log, const fs::path& elsewhere)> prepare;
};

void PrintTo(const UnusableCase& c, std::ostream* os) {
  *os << c.name;
}

class LogFileUnusable : public LogFile, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(LogFileUnusable, IsSkipped) {
  // The log gets a folder of its own so that a row can remove that folder while `elsewhere` stays.
  const fs::path data = dir_.path() / "data";
  fs::create_directory(data);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  write_bytes(elsewhere, "keep");
  GetParam().prepare(data / "updater.log", elsewhere);
  EXPECT_FALSE(
      start_log_file(data / "updater.log", data / "updater.log.1", LogRotation::RotatePastLimit));
  // Writing after a refused start has to be harmless; for the link row, the read below also shows
  // that nothing went through to its target.
  write_stdout("");
  support::log::record("goes nowhere\n");
  EXPECT_EQ(read_bytes(elsewhere), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFileUnusable,
    ::testing::Values(UnusableCase{"AFolder", [](const fs::path& log,
                                                 const fs::path&) { fs::create_directory(log); }},
                      UnusableCase{"AFifo", [](const fs::path& log,
                                               const fs::path&) { ::mkfifo(log.c_str(), 0644); }},
                      UnusableCase{"ALink",
                                   [](const fs::path& log, const fs::path& elsewhere) {
                                     fs::create_symlink(elsewhere, log);
                                   }},
                      UnusableCase{"NoFolder",
                                   [](const fs::path& log, const fs::path&) {
                                     // Works because `data` is still empty here; fs::remove does
                                     // not delete a folder with contents.
                                     fs::remove(log.parent_path());
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Two processes that log at once (the hand-over copy and the copy it started, a turned-away
// second updater and the one that runs) lose none of each other's lines.
TEST_F(LogFile, TwoProcessesAppendWholeLines) {
  // Runs in both processes after the fork, so each opens the log itself. Keep stops either one
  // from setting the shared file aside under the other.
  auto write_lines = [this](char who) {
    if (!start_log_file(log(), previous(), LogRotation::Keep)) return false;
    for (int i = 0; i < 500; ++i) {
      support::log::record(std::string("process ") + who + " line " + std::to_string(i) + "\n");
    }
    return true;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and the rest of the test run, which in the child would otherwise clean
  // up the parent's temporary folder and report results twice.
  if (child == 0) ::_exit(write_lines('b') ? 0 : 1);
  EXPECT_TRUE(write_lines('a'));
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

  const std::string text = unstamped(read_bytes(log()));
  // regex_match needs the whole line to fit, so two records mixed into one line fail here.
  static const std::regex whole(R"(@process [ab] line \d+)");
  int lines = 0;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_TRUE(std::regex_match(text.substr(at, end - at), whole)) << text.substr(at, end - at);
    ++lines;
  }
  // Two processes with 500 lines each; a last line without its newline would not be counted.
  EXPECT_EQ(lines, 1000);
}

}  // namespace
}  // namespace velmora::platform
