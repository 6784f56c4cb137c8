/*
 * Checks starting detached programs, probing for a regular file, taking over main's arguments and
 * finding the user's data folder. The spawn tests write a small shell script that records what it
 * sees in a file named by an environment variable, then poll for that file because the child is
 * not waited for. Tests that change signal handling or the environment put it back, since both are
 * shared by the whole process.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/data_folder.h"
#include "platform/files.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Polls up to 500 times, 10 ms apart, so for about 5 seconds. A file that exists may still be half
// written; only the closing "END" line shows that the script is done.
std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      std::string text = s.str();
      if (text.ends_with("END\n")) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "(timed out)";
}

TEST(SpawnDetached, PassesArgumentsUnchangedAndKeepsTheWorkingDirectory) {
  test_support::TempDir dir;
  fs::path script = dir.path() / "record.sh";
  // The temporary stream closes at the end of the statement, which flushes the script and lets it
  // be executed; Linux refuses to run a file still open for writing.
  std::ofstream(script) << "#!/bin/sh\nout=\"$RECORD\"\n{ pwd; for a in \"$@\"; do printf "
                           "'[%s]\\n' \"$a\"; done; echo END; } > \"$out\"\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::path out = dir.path() / "out.txt";
  ::setenv("RECORD", out.c_str(), 1);
  // Arguments that a shell or a quoting step would change: a space, an empty string, a quote, a
  // trailing backslash and a leading dash.
  std::vector<std::string> args{"a b", "", "q\"uote", "back\\", "-r"};
  auto started = spawn_detached(script, args);
  ::unsetenv("RECORD");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(wait_for_file(out),
            fs::current_path().string() + "\n[a b]\n[]\n[q\"uote]\n[back\\]\n[-r]\nEND\n");
}

TEST(SpawnDetached, TheChildGetsTheStandardStreamsOnlyAndTheDefaultSigpipe) {
  test_support::TempDir dir;
  fs::path script = dir.path() / "inherited.sh";
  std::ofstream(script)
      << "#!/bin/sh\n{ if [ -e /proc/$$/fd/100 ]; then echo open; else echo closed; fi;"
         " grep SigIgn /proc/$$/status; echo END; } > \"$RECORD\"\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::path out = dir.path() / "out.txt";
  // A descriptor without close-on-exec, as a library might leave one, and SIGPIPE ignored as the
  // updater has it.
  const int leaked = ::dup2(STDIN_FILENO, 100);
  ASSERT_EQ(leaked, 100);
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child gets the
  // default only if the spawn resets it.
  const auto old_action = std::signal(SIGPIPE, SIG_IGN);
  ::setenv("RECORD", out.c_str(), 1);
  auto started = spawn_detached(script, {});
  ::unsetenv("RECORD");
  std::signal(SIGPIPE, old_action);
  ::close(leaked);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const std::string record = wait_for_file(out);
  ASSERT_TRUE(record.starts_with("closed\nSigIgn:")) << record;
  // SigIgn is a hexadecimal mask in which signal n is bit n - 1. SIGPIPE is 13 on Linux, so its
  // bit is 0x1000.
  const unsigned long ignored = std::stoul(record.substr(record.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << record;
}

TEST(SpawnDetached, ReportsAMissingProgramAsTheOsError) {
  auto started = spawn_detached("/nonexistent/velmora.x86_64", {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().os_code(), ENOENT);
  EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
}

TEST(CanOpenRegularFile, OnlyAnExistingRegularFileCounts) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directory(dir.path() / "folder");
  EXPECT_TRUE(can_open_regular_file(dir.path() / "file"));
  EXPECT_FALSE(can_open_regular_file(dir.path() / "folder"));
  EXPECT_FALSE(can_open_regular_file(dir.path() / "missing"));
}

TEST(ProcessArguments, TakesMainsArgumentsAndOnlyTheProgramNameMayBeAnyBytes) {
  std::string program = "/home/j\xe9r\xf4me/velmora-updater";
  std::string option = "--local";
  std::string text = "caf\xc3\xa9";
  char* argv[] = {program.data(), option.data(), text.data(), nullptr};
  // Each stray Latin-1 byte in the program name becomes U+FFFD, written as ef bf bd, while the
  // valid two-byte c3 a9 stays as it is.
  EXPECT_EQ(process_arguments(3, argv),
            (std::vector<std::string>{"/home/j\xef\xbf\xbdr\xef\xbf\xbdme/velmora-updater",
                                      "--local", "caf\xc3\xa9"}));
  // The count decides, not the array: with 0 the result is empty although argv has entries.
  EXPECT_EQ(process_arguments(0, argv), std::vector<std::string>{});

  std::string latin1 = "caf\xe9";
  char* bad[] = {program.data(), latin1.data(), nullptr};
  // The call ends the process, so GoogleTest runs it in a child and checks the exit code and the
  // text on stderr.
  EXPECT_EXIT(process_arguments(2, bad), ::testing::ExitedWithCode(101),
              "^Invalid Unicode in command-line argument.\n$");
}

TEST(RoamingDataDir, FollowsXdgDataHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointers from getenv.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(roaming_data_dir(), fs::path("/x/data"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/p", 1);
  EXPECT_EQ(roaming_data_dir(), fs::path("/home/p/.local/share"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "home/p", 1);  // not absolute: as good as none
  EXPECT_EQ(roaming_data_dir(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(roaming_data_dir(), std::nullopt);
  // Both variables are unset by now, so one that was not set before needs no restoring.
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace velmora::platform
