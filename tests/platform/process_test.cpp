#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
  std::ofstream(script) << "#!/bin/sh\nout=\"$RECORD\"\n{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; echo END; } > \"$out\"\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::path out = dir.path() / "out.txt";
  ::setenv("RECORD", out.c_str(), 1);
  std::vector<std::string> args{"a b", "", "q\"uote", "back\\", "-r"};
  auto started = spawn_detached(script, args);
  ::unsetenv("RECORD");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(wait_for_file(out),
            fs::current_path().string() + "\n[a b]\n[]\n[q\"uote]\n[back\\]\n[-r]\nEND\n");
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

TEST(RoamingDataDir, FollowsXdgDataHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(roaming_data_dir(), fs::path("/x/data"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/p", 1);
  EXPECT_EQ(roaming_data_dir(), fs::path("/home/p/.local/share"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(roaming_data_dir(), std::nullopt);
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace velmora::platform
