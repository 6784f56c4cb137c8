// An installation cut short while it moves the new files into the client folder (the process
// ends at once, as in a crash): the next start of the program finishes it before anything else.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/feed.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "test_support/tree.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::snapshot;

class InterruptedInstall : public ::testing::Test {
 protected:
  fs::path data(const fs::path& home) const { return home / "godot" / "app_userdata" / "Velmora"; }

  // A client folder for `tag`: the sample client and `files` (path, content).
  fs::path make_client(const std::string& tag,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = tmp_.path() / ("client-" + tag);
    fs::create_directories(folder);
    fs::copy_file(VELMORA_SAMPLE_CLIENT, folder / "velmora.x86_64");
    for (const auto& [path, content] : files) {
      fs::create_directories((folder / path).parent_path());
      std::ofstream(folder / path) << content;
    }
    return folder;
  }

  // Runs `program` with `args`, the data folder below `home`, no display.
  test_support::RunResult start(const std::string& program, const fs::path& home,
                                std::vector<std::string> args,
                                std::optional<std::string> crash_after = std::nullopt) {
    args.insert(args.begin(), program);
    return test_support::run(args, {{"XDG_DATA_HOME", home.string()},
                                    {"DISPLAY", std::nullopt},
                                    {"WAYLAND_DISPLAY", std::nullopt},
                                    {"VELMORA_SAMPLE_CLIENT_LOG", (tmp_.path() / "log").string()},
                                    {"VELMORA_TEST_CRASH_AFTER_MOVES", crash_after}});
  }

  // The names in the data folder.
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::TempDir tmp_;
  test_support::Feed feed_{VELMORA_TOOLS_DIR, tmp_.path() / "feed", std::stoi(VELMORA_E2E_PORT)};
};

TEST_F(InterruptedInstall, TheNextStartFinishesTheMovesBeforeAnythingElse) {
  const fs::path one = feed_.add_release(
      "1.0", "2026-11-01T10:00:00Z",
      make_client("1.0", {{"data/version.txt", "one"}, {"data/only-in-one.txt", "kept"}}));
  const fs::path two = feed_.add_release("2.0", "2026-12-01T10:00:00Z",
                                         make_client("2.0", {{"data/version.txt", "two"},
                                                             {"data/a.txt", "a"},
                                                             {"data/b.txt", "b"},
                                                             {"maps/c.txt", "c"},
                                                             {"maps/d.txt", "d"}}));
  const fs::path home = tmp_.path() / "home";
  const std::vector<std::string> local_two{"--local", "release", "2.0", two.string()};

  // What 1.0 and then 2.0, installed without a crash, leave.
  const fs::path reference = tmp_.path() / "reference";
  ASSERT_EQ(start(VELMORA_UPDATER_EXE, reference, {"-l", "release", "1.0", one.string()}).status,
            0);
  ASSERT_EQ(start(VELMORA_UPDATER_EXE, reference, local_two).status, 0);
  const auto whole_two = snapshot(data(reference) / "client");

  ASSERT_EQ(start(VELMORA_UPDATER_EXE, home, {"-l", "release", "1.0", one.string()}).status, 0);
  const auto installed_one = snapshot(data(home) / "client");
  const std::string record = read_bytes(data(home) / "update_info");

  // Three of the package's moves are made, then the process ends.
  auto crashed = start(VELMORA_CRASHING_UPDATER_EXE, home, local_two, "3");
  ASSERT_EQ(crashed.status, 137) << crashed.err;
  const auto half = snapshot(data(home) / "client");
  EXPECT_NE(half, installed_one);
  EXPECT_NE(half, whole_two);
  EXPECT_EQ(names(data(home)).size(), 7u) << "client, update_info, the lock, the log, the "
                                             "journal, the staging folder, the record prepared "
                                             "for after the moves";

  // The next start, whatever it then does (here: fail to find its archive), first finishes them.
  auto next = start(VELMORA_UPDATER_EXE, home, {"-l", "release", "3.0", "/nonexistent.zip"});
  EXPECT_EQ(next.status, 1);
  EXPECT_TRUE(next.err.starts_with("Failed to read zip /nonexistent.zip:")) << next.err;
  EXPECT_EQ(snapshot(data(home) / "client"), whole_two);
  EXPECT_EQ(names(data(home)),
            (std::vector<std::string>{"client", "update_info", "updater.lock", "updater.log"}));
  // The record was not saved by the interrupted install: it still names 1.0.
  EXPECT_EQ(read_bytes(data(home) / "update_info"), record);
}

// 2.0 has a file `s` where 1.0 has a folder holding a file that 2.0 does not replace: its last
// move cannot be made, and the run undoes its moves. Ended before or after any of the moves that
// come first, the next start's finish of the moves comes to the same failure and undoes every
// move, those of the ended run too: 1.0 is left whole, and the log says why.
TEST_F(InterruptedInstall, AFinishThatCannotMakeEveryMoveUndoesThemAll) {
  const fs::path one = feed_.add_release(
      "1.0", "2026-11-01T10:00:00Z",
      make_client(
          "1.0",
          {{"a.txt", "one a"}, {"m.txt", "one m"}, {"n.txt", "one n"}, {"s/x.txt", "one s/x"}}));
  const fs::path two = feed_.add_release(
      "2.0", "2026-12-01T10:00:00Z",
      make_client("2.0", {{"a.txt", "two a"}, {"m.txt", "two m"}, {"n.txt", "two n"}, {"s", "s"}}));
  const std::vector<std::string> local_two{"--local", "release", "2.0", two.string()};
  // The client folder's files; the program (the same in both) only named.
  const auto files = [&](const fs::path& home) {
    auto client = snapshot(data(home) / "client");
    EXPECT_EQ(client.erase("velmora.x86_64"), 1u);
    return client;
  };
  for (int moves = -1; moves <= 3; ++moves) {
    SCOPED_TRACE(moves < 0 ? "not ended" : "ended after " + std::to_string(moves) + " moves");
    const fs::path home = tmp_.path() / ("home" + std::to_string(moves + 1));
    ASSERT_EQ(start(VELMORA_UPDATER_EXE, home, {"-l", "release", "1.0", one.string()}).status, 0);
    const auto installed_one = files(home);
    const std::string record = read_bytes(data(home) / "update_info");

    if (moves < 0) {
      auto failed = start(VELMORA_UPDATER_EXE, home, local_two);
      EXPECT_EQ(failed.status, 1);
      EXPECT_NE(failed.err.find("Is a directory (os error 21)"), std::string::npos) << failed.err;
    } else {
      auto crashed = start(VELMORA_CRASHING_UPDATER_EXE, home, local_two, std::to_string(moves));
      ASSERT_EQ(crashed.status, 137) << crashed.err;
      auto next = start(VELMORA_UPDATER_EXE, home, {"-l", "release", "3.0", "/nonexistent.zip"});
      EXPECT_EQ(next.status, 1);
      EXPECT_TRUE(next.err.starts_with("Failed to read zip /nonexistent.zip:")) << next.err;
      const std::string log = read_bytes(data(home) / "updater.log");
      EXPECT_NE(log.find("The interrupted update could not be finished, so it was undone: "),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("Is a directory (os error 21)"), std::string::npos) << log;
    }
    EXPECT_EQ(files(home), installed_one);
    EXPECT_EQ(names(data(home)),
              (std::vector<std::string>{"client", "update_info", "updater.lock", "updater.log"}));
    EXPECT_EQ(read_bytes(data(home) / "update_info"), record);
  }
}

}  // namespace
}  // namespace velmora
