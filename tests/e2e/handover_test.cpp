// The entry point's decision: malformed command lines, hand-over to the installed copy, and
// running in place.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/quote.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::run;

// Each test lays out a temporary home folder, runs the real updater with XDG_DATA_HOME pointing
// into it, and compares the exit status and output. What lies at the installed path decides the
// outcome: a script there records its arguments, so the record file shows from outside whether a
// hand-over took place. Whatever belongs at that path has to be in place before the updater
// starts, because the decision is made once, during that run.
class HandOver : public ::testing::Test {
 protected:
  fs::path data() const { return home_.path() / "godot" / "app_userdata" / "Velmora"; }
  fs::path installed() const { return data() / "velmora-updater"; }
  fs::path record() const { return home_.path() / "record.txt"; }

  // An installed "updater" that records its program name and arguments, one per line in [].
  void install_recorder() {
    fs::create_directories(data());
    // The temporary stream closes at the end of the statement, so the script is complete before
    // anything starts it. The braces send all output through one redirection, with END as its last
    // line.
    std::ofstream(installed()) << "#!/bin/sh\n{ printf '[%s]\\n' \"$0\"; for a in \"$@\"; do "
                                  "printf '[%s]\\n' \"$a\"; done; echo END; } > '"
                               << record().string() << "'\n";
    // A newly written file has no execute bit, and without one the start would fail as in
    // FailedStartOfTheInstalledCopyIsFatal.
    fs::permissions(installed(), fs::perms::owner_all);
  }

  // The shell creates the record before it prints into it, so existence alone proves nothing; only
  // the final END line does. Gives up after 500 waits of 10 ms, about 5 seconds.
  std::string wait_for_record() {
    for (int i = 0; i < 500; ++i) {
      std::string text = read_bytes(record());
      if (text.ends_with("END\n")) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(no record)";
  }

  test_support::RunResult updater(std::vector<std::string> args) {
    args.insert(args.begin(), VELMORA_UPDATER_EXE);
    return run(args, {{"XDG_DATA_HOME", home_.path().string()}, {"DISPLAY", std::nullopt}});
  }

  test_support::TempDir home_;
};

// The arguments are ones that joining or re-quoting would damage: a space, a trailing backslash,
// an empty string and inner quotes. The empty one must survive as its own [] line.
TEST_F(HandOver, StartsTheInstalledCopyWithTheSameArguments) {
  install_recorder();
  auto r =
      updater({"--local", "release", "tag with space", "C:\\dir\\", "", "say \"hi\"", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Application path: " + support::quoted(VELMORA_UPDATER_EXE) +
                       "\nUpdater path: " + support::quoted(installed().string()) + "\n");
  EXPECT_EQ(wait_for_record(), "[" + installed().string() +
                                   "]\n[--local]\n[release]\n[tag with space]\n[C:\\dir\\]\n[]\n"
                                   "[say \"hi\"]\n[extra]\nEND\n");
}

// The recorder is there so that a wrong hand-over would leave a trace. Empty standard output shows
// that the arguments are checked before the path lines are printed.
TEST_F(HandOver, MalformedCommandLineEndsBeforeAnythingElse) {
  install_recorder();
  auto r = updater({"--remote"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "Missing channel argument.\n");
  EXPECT_EQ(r.out, "");
  // The run has waited for everything the updater started: no copy ran.
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(HandOver, AFolderAtTheInstalledPathIsNoCopy) {
  fs::create_directories(installed());
  const std::string zip = (home_.path() / "missing.zip").string();
  auto r = updater({"--local", "release", "t", zip});
  EXPECT_FALSE(fs::exists(record()));
  // It runs in place: the local install fails on the missing archive, as its own run would.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Failed to read zip " + zip + ":\nNo such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "Application path: " + support::quoted(VELMORA_UPDATER_EXE) +
                       "\nUpdater path: " + support::quoted(installed().string()) +
                       "\nPath: " + support::quoted((data() / "update_info").string()) + "\n");
}

TEST_F(HandOver, FailedStartOfTheInstalledCopyIsFatal) {
  fs::create_directories(data());
  // Readable, so it counts as installed, but not executable.
  std::ofstream(installed()) << "not a program";
  // This replaces all permission bits. With no execute bit set for anyone, even root is refused
  // with EACCES, the code 13 expected below.
  fs::permissions(installed(), fs::perms::owner_read);
  auto r = updater({});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err,
            "Failed to launch updater.: Launch(" + support::quoted(installed().string()) +
                ", Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })\n");
}

TEST_F(HandOver, TheInstalledCopyStartedByItsFullPathRunsInPlace) {
  fs::create_directories(data());
  fs::copy_file(VELMORA_UPDATER_EXE, installed());
  const std::string zip = (home_.path() / "no.zip").string();
  auto r = run({installed().string(), "--local", "release", "t", zip},
               {{"XDG_DATA_HOME", home_.path().string()}, {"DISPLAY", std::nullopt}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Failed to read zip " + zip + ":\nNo such file or directory (os error 2)\n");
  // Exactly one start: a hand-over would print the diagnostic lines a second time.
  EXPECT_TRUE(r.out.starts_with("Application path: " + support::quoted(installed().string()) +
                                "\nUpdater path: " + support::quoted(installed().string()) + "\n"))
      << r.out;
  // The search starts at 1 to pass over the line at offset 0 that was just checked.
  EXPECT_EQ(r.out.find("Application path: ", 1), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velmora
