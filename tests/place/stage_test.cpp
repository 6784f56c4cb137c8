#include "place/stage.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.h"
#include "test_support/rerun.h"
#include "test_support/temp_dir.h"
#include "test_support/tree.h"
#include "test_support/zip_maker.h"
#include "unpack/unzip.h"

namespace velmora::logic {
namespace {

namespace fs = std::filesystem;
using test_support::make_zip;
using test_support::read_bytes;
using test_support::snapshot;
using test_support::TempDir;
using test_support::ZipItem;

// ---- a process that ends in the middle of the moves -----------------------------------------

// The status of a process that ended itself at a move.
constexpr int kCrashed = 77;
constexpr const char* kCrashAfter = "VELMORA_TEST_CRASH_AFTER";
// With this set too, the moves go on and the process ends after as many files moved back while a
// failed move is undone (0: once the journal says so).
constexpr const char* kCrashUndoAfter = "VELMORA_TEST_CRASH_UNDO_AFTER";
// In place of an unpack, the finish of what a crash left, ended after as many files moved back.
constexpr const char* kCrashFinishUndoAfter = "VELMORA_TEST_CRASH_FINISH_UNDO_AFTER";
constexpr const char* kCrashArchive = "VELMORA_TEST_CRASH_ARCHIVE";
constexpr const char* kCrashTarget = "VELMORA_TEST_CRASH_TARGET";

std::size_t crash_after = 0;

void crash_at_move(std::size_t moved) {
  if (moved >= crash_after) std::_Exit(kCrashed);
}

// In a re-run that the variables above name, unpacks their archive into their target and ends
// the process (without any clean-up) once `crash_after` entries have been moved. Returns whether
// this is such a run.
bool crashing_run() {
  const char* after = std::getenv(kCrashAfter);
  if (after == nullptr) return false;
  crash_after = std::stoul(after);
  if (const char* undo_after = std::getenv(kCrashFinishUndoAfter)) {
    crash_after = std::stoul(undo_after);
    finish_staged(std::getenv(kCrashTarget), {}, {.moved = nullptr, .undone = crash_at_move});
    std::fprintf(stderr, "not ended: finished\n");
    return true;
  }
  UnzipOptions options;
  if (const char* undo_after = std::getenv(kCrashUndoAfter)) {
    crash_after = std::stoul(undo_after);
    options.moves.undone = crash_at_move;
  } else {
    options.moves.moved = crash_at_move;
  }
  auto file = platform::File::open_read(std::getenv(kCrashArchive));
  if (!file) std::_Exit(1);
  auto unpacked = unzip(std::move(*file), std::getenv(kCrashTarget), options);
  std::fprintf(stderr, "not ended: %s\n",
               unpacked ? "unpacked" : unpacked.error().message().c_str());
  return true;
}

class StageTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path() / "data"; }
  fs::path target() const { return root() / "client"; }
  fs::path journal() const { return journal_path(target()); }
  fs::path archive() const { return inputs_.path() / "package.zip"; }

  // The names in the data folder, beside the target.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // An old version in the target, and the package of a new one: files replaced, added in new
  // folders, a path given twice, a folder entry, and names that look like journal lines.
  void prepare() {
    fs::create_directories(target() / "data");
    test_support::write_bytes(target() / "game.bin", "old game");
    test_support::write_bytes(target() / "data/level.dat", "old level");
    test_support::write_bytes(target() / "keep.txt", "not in the package");
    test_support::write_bytes(archive(), to_string(make_zip(package())));
  }
  static std::vector<ZipItem> package() {
    return {{"game.bin", "new game", ZIP_CM_DEFLATE, 0100755},
            {"data/level.dat", "new level", ZIP_CM_STORE, std::nullopt},
            {"empty/", "", ZIP_CM_STORE, std::nullopt},
            {"new/deep/a.txt", "a", ZIP_CM_BZIP2, std::nullopt},
            {"odd\nF 3 x\nend 00000000\n name ü.txt", "odd", ZIP_CM_STORE, std::nullopt},
            {"./game.bin", "newer game", ZIP_CM_STORE, std::nullopt},
            {"new/deep/b.txt", "b", ZIP_CM_STORE, std::nullopt}};
  }
  static std::string to_string(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }

  // The target after an unpack that nothing interrupted.
  std::map<std::string, std::string> whole_new_version() {
    const fs::path reference = inputs_.path() / "reference" / "client";
    fs::create_directories(reference / "data");
    fs::copy(target(), reference,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto file = platform::File::open_read(archive());
    EXPECT_TRUE(file.has_value());
    auto unpacked = unzip(std::move(*file), reference);
    EXPECT_TRUE(unpacked.has_value()) << unpacked.error().message();
    return snapshot(reference);
  }

  // Unpacks the package in a process of its own that ends itself after `moves` moves, or, with
  // `undoing`, after that many files were moved back while a failed move is undone.
  void unzip_until_crash(std::size_t moves, bool undoing = false) {
    std::map<std::string, std::optional<std::string>> env = {{kCrashAfter, std::to_string(moves)},
                                                             {kCrashArchive, archive().string()},
                                                             {kCrashTarget, target().string()}};
    if (undoing) env[kCrashUndoAfter] = std::to_string(moves);
    const auto result = test_support::rerun_current_test({}, env);
    ASSERT_EQ(result.status, kCrashed) << result.out << result.err;
  }

  // In the crashing re-run: the folders of this fixture go at once, as the process ends without
  // clean-up.
  bool crashing() {
    if (std::getenv(kCrashAfter) == nullptr) return false;
    fs::remove_all(temp_.path());
    fs::remove_all(inputs_.path());
    return crashing_run();
  }

  TempDir temp_;
  TempDir inputs_;
};

TEST_F(StageTest, ACrashBetweenMovesIsFinishedFromTheJournal) {
  if (crashing()) return;
  prepare();
  const auto old_version = snapshot(target());
  const auto new_version = whole_new_version();
  ASSERT_NE(old_version, new_version);
  const std::size_t entries = package().size();
  for (std::size_t moves : {std::size_t{0}, std::size_t{1}, std::size_t{4}, entries - 1, entries}) {
    SCOPED_TRACE("ended after " + std::to_string(moves) + " moves");
    unzip_until_crash(moves);
    // The journal and the staging folder wait; only the first moves have been made.
    ASSERT_TRUE(fs::exists(journal()));
    ASSERT_EQ(beside().size(), 3u);
    if (moves == 0) {
      EXPECT_EQ(snapshot(target()), old_version);
    } else if (moves < entries) {
      EXPECT_NE(snapshot(target()), new_version);
      EXPECT_NE(read_bytes(target() / "game.bin"), "old game");
    }

    finish_staged(target());
    EXPECT_EQ(snapshot(target()), new_version);
    EXPECT_EQ(beside(), std::vector<std::string>{"client"});
    // Again: nothing left to do, nothing changes.
    finish_staged(target());
    EXPECT_EQ(snapshot(target()), new_version);
    EXPECT_EQ(beside(), std::vector<std::string>{"client"});

    fs::remove_all(target());
    prepare();
  }
}

std::size_t undone_count = 0;
void count_undone(std::size_t undone) {
  undone_count = undone;
}

// A move that fails (a file stands where the last entry needs a folder) is undone; a process
// ended at any point of that undo leaves a journal that says so, and the next start completes
// the undo: the old version whole, nothing left beside it.
TEST_F(StageTest, ACrashWhileAFailedMoveIsUndoneIsUndoneToTheEnd) {
  if (crashing()) return;
  const auto prepare_failing = [&] {
    prepare();
    test_support::write_bytes(target() / "blocker", "a file, not a folder");
    std::vector<ZipItem> items = package();
    items.push_back({"blocker/x.txt", "x", ZIP_CM_STORE, std::nullopt});
    test_support::write_bytes(archive(), to_string(make_zip(items)));
  };
  prepare_failing();
  const auto old_version = snapshot(target());
  // How many files the undo moves back.
  {
    auto file = platform::File::open_read(archive());
    ASSERT_TRUE(file.has_value());
    ASSERT_FALSE(unzip(std::move(*file), target(),
                       {.held = {},
                        .flush_later = nullptr,
                        .ahead = nullptr,
                        .moves = {.moved = nullptr, .undone = count_undone},
                        .with = {}})
                     .has_value());
  }
  ASSERT_EQ(snapshot(target()), old_version);
  ASSERT_GE(undone_count, 6u);
  for (std::size_t undone = 0; undone <= undone_count; ++undone) {
    SCOPED_TRACE("ended after " + std::to_string(undone) + " files moved back");
    fs::remove_all(root());
    prepare_failing();
    unzip_until_crash(undone, true);
    ASSERT_TRUE(fs::exists(journal()));
    finish_staged(target());
    EXPECT_EQ(snapshot(target()), old_version);
    EXPECT_EQ(beside(), std::vector<std::string>{"client"});
  }
}

// A move that fails only when the crashed run's moves are finished at the next start (a file
// where the old version has a folder that holds a file the package does not replace): that
// finish turns into the undo of every move, those made before the crash too (the folders they
// created go again), and says so in the log.
TEST_F(StageTest, AFinishThatCannotMoveEverythingUndoesEveryMove) {
  if (crashing()) return;
  const auto prepare_failing = [&] {
    fs::create_directories(target() / "c");
    for (const char* name : {"a.txt", "m.txt", "n.txt"}) {
      test_support::write_bytes(target() / name, std::string("old ") + name);
    }
    test_support::write_bytes(target() / "c" / "x.txt", "old c/x.txt");
    test_support::write_bytes(archive(), to_string(make_zip({
                                             {"a.txt", "new a", ZIP_CM_STORE, std::nullopt},
                                             {"new/deep/f.txt", "f", ZIP_CM_STORE, std::nullopt},
                                             {"m.txt", "new m", ZIP_CM_DEFLATE, std::nullopt},
                                             {"n.txt", "new n", ZIP_CM_STORE, std::nullopt},
                                             {"c", "new c", ZIP_CM_STORE, std::nullopt},
                                         })));
  };
  prepare_failing();
  const auto old_version = snapshot(target());
  {
    auto file = platform::File::open_read(archive());
    ASSERT_TRUE(file.has_value());
    auto unpacked = unzip(std::move(*file), target());
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_NE(unpacked.error().message().find("Is a directory"), std::string::npos)
        << unpacked.error().message();
    ASSERT_EQ(snapshot(target()), old_version);
  }
  std::string log;
  support::log::open([&log](std::string_view text) { log += text; });
  const fs::path saved = inputs_.path() / "saved";
  for (std::size_t moves = 0; moves <= 4; ++moves) {
    SCOPED_TRACE("ended after " + std::to_string(moves) + " moves");
    fs::remove_all(root());
    prepare_failing();
    unzip_until_crash(moves);
    ASSERT_TRUE(fs::exists(journal()));
    fs::remove_all(saved);
    fs::copy(root(), saved, fs::copy_options::recursive);
    log.clear();
    undone_count = 0;
    finish_staged(target(), {}, {.moved = nullptr, .undone = count_undone});
    EXPECT_EQ(snapshot(target()), old_version);
    EXPECT_EQ(beside(), std::vector<std::string>{"client"});
    EXPECT_NE(log.find("The interrupted update could not be finished, so it was undone: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Is a directory"), std::string::npos) << log;
    EXPECT_NE(log.find("Failure detail: "), std::string::npos) << log;
    EXPECT_NE(log.find((target() / "c").string()), std::string::npos) << log;

    EXPECT_EQ(undone_count, 7u) << "four files moved back, three backups put back";
    // That finish ended at any point of its undo: the journal says so, and the next finish
    // completes the undo.
    for (std::size_t undone = 0; undone <= undone_count; ++undone) {
      SCOPED_TRACE("the finish ended after " + std::to_string(undone) + " files moved back");
      fs::remove_all(root());
      fs::copy(saved, root(), fs::copy_options::recursive);
      const auto result =
          test_support::rerun_current_test({}, {{kCrashAfter, "0"},
                                                {kCrashFinishUndoAfter, std::to_string(undone)},
                                                {kCrashTarget, target().string()}});
      ASSERT_EQ(result.status, kCrashed) << result.out << result.err;
      ASSERT_TRUE(fs::exists(journal()));
      finish_staged(target());
      EXPECT_EQ(snapshot(target()), old_version);
      EXPECT_EQ(beside(), std::vector<std::string>{"client"});
    }
  }
  support::log::close();
}

// Before the journal names the staged files, the folder that holds them is flushed (not only
// their data); right after the journal's rename, the folder that holds the journal and the
// staging folder. A power cut after the journal then finds every file it names. Seen from
// outside: the system calls of a run under strace.
TEST_F(StageTest, TheFoldersAreFlushedAroundTheJournal) {
  if (crashing()) return;
  prepare();
  const fs::path trace = inputs_.path() / "trace";
  const auto result =
      test_support::rerun_current_test({"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace.string(),
                                        "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"},
                                       {{kCrashAfter, "1000000"},
                                        {kCrashArchive, archive().string()},
                                        {kCrashTarget, target().string()},
                                        // LeakSanitizer cannot work in a traced process.
                                        {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::vector<std::string> calls;
  {
    std::istringstream lines(read_bytes(trace));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
  }
  const auto find = [&](std::size_t from, const std::function<bool(const std::string&)>& match) {
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (match(calls[i])) return i;
    }
    return calls.size();
  };
  const std::size_t journal = find(0, [](const std::string& line) {
    return line.find("rename") != std::string::npos &&
           line.find(".unpack-journal.tmp") != std::string::npos;
  });
  ASSERT_LT(journal, calls.size()) << read_bytes(trace);
  const auto fsync_of = [](std::string folder) {
    return [folder = std::move(folder)](const std::string& line) {
      return line.find("fsync(") != std::string::npos &&
             line.find("<" + folder + ">") != std::string::npos;
    };
  };
  const std::string data = root().string();
  const std::size_t staging = find(0, [&](const std::string& line) {
    return line.find("fsync(") != std::string::npos &&
           line.find("<" + data + "/.unpack-") != std::string::npos &&
           line.find(">)") != std::string::npos &&
           line.find("/.unpack-journal") == std::string::npos &&
           std::count(line.begin(), line.end(), '/') ==
               std::count(data.begin(), data.end(), '/') + 1;
  });
  EXPECT_LT(staging, journal) << "the staging folder is flushed before the journal names it\n"
                              << read_bytes(trace);
  EXPECT_LT(find(journal + 1, fsync_of(data)), calls.size())
      << "the data folder is flushed after the journal's rename\n"
      << read_bytes(trace);
}

// A journal text with its closing line (the checksum of what comes before).
std::string with_checksum(const std::string& body) {
  char line[32];
  const uLong crc =
      crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()), body.size());
  std::snprintf(line, sizeof line, "end %08lx\n", crc);
  return body + line;
}

TEST_F(StageTest, ADamagedJournalMovesNothingAndIsRemoved) {
  if (crashing()) return;
  struct Case {
    const char* name;
    std::function<std::string(const std::string& journal, const std::string& staging)> damage;
  };
  const std::vector<Case> cases = {
      {"empty", [](const std::string&, const std::string&) { return std::string(); }},
      {"cut short",
       [](const std::string& text, const std::string&) { return text.substr(0, text.size() / 2); }},
      {"a changed byte",
       [](const std::string& text, const std::string&) {
         std::string changed = text;
         changed[changed.find("game.bin")] = 'G';
         return changed;
       }},
      {"a name that leaves the target",
       [](const std::string&, const std::string& staging) {
         return with_checksum("velmora unpack journal 1\nstaging " + staging +
                              "\nentries 1\nF 13 ../outside.x\n");
       }},
      {"a staging folder elsewhere",
       [](const std::string&, const std::string&) {
         return with_checksum(
             "velmora unpack journal 1\nstaging ../elsewhere\nentries 1\nF 8 game.bin\n");
       }},
      {"more entries than it holds",
       [](const std::string&, const std::string& staging) {
         return with_checksum("velmora unpack journal 1\nstaging " + staging +
                              "\nentries 99999999999\nF 8 game.bin\n");
       }},
      {"text after the checksum",
       [](const std::string& text, const std::string&) { return text + "F 8 game.bin\n"; }},
  };
  prepare();
  const auto old_version = snapshot(target());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unzip_until_crash(0);
    std::string staging;
    for (const auto& name : beside()) {
      if (name.starts_with(".unpack-") && name != ".unpack-journal") staging = name;
    }
    fs::create_directories(root() / "elsewhere");
    fs::copy_file(root() / staging / "0", root() / "elsewhere" / "0");
    test_support::write_bytes(journal(), c.damage(read_bytes(journal()), staging));

    finish_staged(target());
    EXPECT_EQ(snapshot(target()), old_version);
    EXPECT_EQ(beside(), (std::vector<std::string>{"client", "elsewhere"}));
    EXPECT_FALSE(fs::exists(root() / "outside.x"));
    EXPECT_EQ(read_bytes(root() / "elsewhere" / "0"), "new game");
    fs::remove_all(root() / "elsewhere");
  }
}

// A player may make a folder of the client a link to one elsewhere; finishing a journal that
// names paths through it, going forward or back, changes nothing there.
TEST_F(StageTest, FinishingAJournalFollowsNoLinkOutOfTheTarget) {
  if (crashing()) return;
  const std::string staging = ".unpack-0123abcd";
  const auto entries = [](const std::vector<std::string>& lines) {
    std::string text = "entries " + std::to_string(lines.size()) + "\n";
    for (const std::string& line : lines) {
      const std::string name = line.substr(2);
      text += line.substr(0, 2) + std::to_string(name.size()) + " " + name + "\n";
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string body;  // after the staging line
  };
  const std::vector<Case> cases = {
      {"an undo", "undo 2\n" + entries({"F saves/notes.txt", "D saves/empty/"}) +
                      "folders 3\n5 saves\n11 saves/empty\n15 saves/notes.txt\n"},
      {"moves to finish", entries({"F saves/notes.txt", "D saves/empty/", "D saves/new/"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = inputs_.path() / "outside";
    fs::create_directories(outside / "empty");
    test_support::write_bytes(outside / "notes.txt", "the player's notes");
    fs::create_directories(target());
    fs::create_symlink(outside, target() / "saves");
    // The staged file and the backup of the file it replaced, as a crash leaves them.
    fs::create_directories(root() / staging);
    test_support::write_bytes(root() / staging / "0", "staged");
    test_support::write_bytes(root() / staging / "0.old", "backup");
    if (c.body.starts_with("undo")) fs::remove(root() / staging / "0");
    test_support::write_bytes(
        journal(), with_checksum("velmora unpack journal 1\nstaging " + staging + "\n" + c.body));
    const auto before = snapshot(outside);

    finish_staged(target());
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_TRUE(fs::is_directory(outside / "empty"));
    EXPECT_TRUE(fs::is_symlink(target() / "saves"));
    EXPECT_EQ(beside(), std::vector<std::string>{"client"});
    fs::remove_all(root());
    fs::remove_all(outside);
  }
}

// A journal whose staging folder is a link to a folder elsewhere, made after the crash: nothing
// is taken through the link, what it points to stays as it was, and the link goes.
TEST_F(StageTest, AStagingFolderThatIsALinkIsNeverFollowed) {
  if (crashing()) return;
  prepare();
  const auto old_version = snapshot(target());
  unzip_until_crash(0);
  std::string staging;
  for (const auto& name : beside()) {
    if (name.starts_with(".unpack-") && name != ".unpack-journal") staging = name;
  }
  ASSERT_FALSE(staging.empty());
  const auto staged = snapshot(root() / staging);
  ASSERT_FALSE(staged.empty());
  fs::rename(root() / staging, root() / "elsewhere");
  fs::create_directory_symlink("elsewhere", root() / staging);

  finish_staged(target());
  EXPECT_EQ(snapshot(target()), old_version);
  EXPECT_EQ(beside(), (std::vector<std::string>{"client", "elsewhere"}));
  EXPECT_EQ(snapshot(root() / "elsewhere"), staged);
}

TEST_F(StageTest, StagingFoldersWithoutAJournalAreRemoved) {
  fs::create_directories(target());
  test_support::write_bytes(target() / "game.bin", "game");
  fs::create_directories(root() / ".unpack-0123abcd" / "sub");
  test_support::write_bytes(root() / ".unpack-0123abcd" / "sub" / "0", "staged");
  test_support::write_bytes(root() / ".unpack-journal.tmp", "half a journal");
  // Names that staging folders never have stay.
  for (const char* name :
       {".unpack-0123ABCD", ".unpack-notes", ".unpack-0123abcde", "update_info"}) {
    fs::create_directories(root() / name);
  }
  const auto client = snapshot(target());

  finish_staged(target());
  EXPECT_EQ(beside(), (std::vector<std::string>{".unpack-0123ABCD", ".unpack-0123abcde",
                                                ".unpack-notes", "client", "update_info"}));
  EXPECT_EQ(snapshot(target()), client);
}

}  // namespace
}  // namespace velmora::logic
