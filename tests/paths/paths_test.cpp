/*
 * Checks the paths built under the user's data folder, with XDG_DATA_HOME set to a fixed value
 * before each test and put back after it. The free functions read the environment on each call,
 * while a `DataFolder` keeps what `find` saw, so two tests change the variable midway to tell them
 * apart. The variable belongs to the whole process, so these tests must not share it with threads
 * that read or change it.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <iterator>
#include <vector>

namespace velmora::logic::paths {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before `setenv`, which may invalidate the pointer from `getenv`.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  // Empty when the variable was not set, so `TearDown` removes it then. A variable set to an empty
  // text is put back as such.
  std::optional<std::string> saved_;
};

TEST_F(PathsTest, LaysOutTheDataFolder) {
  const std::string b = "/data/home/godot/app_userdata/Velmora";
  EXPECT_EQ(update_info_file(), b + "/update_info");
  EXPECT_EQ(update_zip("1.0.3"), b + "/updates/velmora-1.0.3.zip");
  EXPECT_EQ(update_zip(""), b + "/updates/velmora-.zip");
  EXPECT_EQ(client_dir(), b + "/client");
  EXPECT_EQ(client_executable(), b + "/client/velmora.x86_64");
  EXPECT_EQ(updater_executable(), b + "/velmora-updater");
  EXPECT_EQ(data_dir(), b);
  EXPECT_EQ(lock_file(), b + "/updater.lock");
  EXPECT_EQ(log_file(), b + "/updater.log");
  EXPECT_EQ(previous_log_file(), b + "/updater.log.1");
}

TEST_F(PathsTest, TagNeverAddsFolderLevels) {
  for (const char* tag : {"../../etc/x", "a\\b", "C:evil", "/abs"}) {
    auto zip = update_zip(tag);
    // A separator left in the tag would show here: "a/b" kept as it is would give the parent
    // "updates/velmora-a".
    EXPECT_EQ(zip.parent_path(), "/data/home/godot/app_userdata/Velmora/updates") << tag;
  }
  EXPECT_EQ(update_zip_name("a/b\\c:d"), "velmora-a_b_c_d.zip");
}

TEST_F(PathsTest, LooksTheFolderUpOnEveryCall) {
  EXPECT_EQ(client_dir(), "/data/home/godot/app_userdata/Velmora/client");
  ::setenv("XDG_DATA_HOME", "/elsewhere", 1);
  EXPECT_EQ(client_dir(), "/elsewhere/godot/app_userdata/Velmora/client");
}

// The folder a run found keeps its paths, the layout of the functions, when R changes later.
TEST_F(PathsTest, AFolderFoundOnceKeepsItsPaths) {
  const DataFolder data = DataFolder::find();
  // One path asked for in both ways. Plain function pointers suffice because the lambdas in the
  // table capture nothing; `update_zip` needs one on both sides to supply its tag.
  struct Path {
    const char* name;
    std::filesystem::path (*fresh)();
    std::filesystem::path (*found)(const DataFolder&);
  };
  const Path table[] = {
      {"data_dir", data_dir, [](const DataFolder& d) { return d.data_dir(); }},
      {"update_info_file", update_info_file,
       [](const DataFolder& d) { return d.update_info_file(); }},
      {"install_id_file", install_id_file, [](const DataFolder& d) { return d.install_id_file(); }},
      {"key_list_file", key_list_file, [](const DataFolder& d) { return d.key_list_file(); }},
      {"versions_serial_file", versions_serial_file,
       [](const DataFolder& d) { return d.versions_serial_file(); }},
      {"pipeline_cache_file", pipeline_cache_file,
       [](const DataFolder& d) { return d.pipeline_cache_file(); }},
      {"update_zip", [] { return update_zip("a/b"); },
       [](const DataFolder& d) { return d.update_zip("a/b"); }},
      {"client_dir", client_dir, [](const DataFolder& d) { return d.client_dir(); }},
      {"client_executable", client_executable,
       [](const DataFolder& d) { return d.client_executable(); }},
      {"updater_executable", updater_executable,
       [](const DataFolder& d) { return d.updater_executable(); }},
      {"lock_file", lock_file, [](const DataFolder& d) { return d.lock_file(); }},
      {"log_file", log_file, [](const DataFolder& d) { return d.log_file(); }},
      {"previous_log_file", previous_log_file,
       [](const DataFolder& d) { return d.previous_log_file(); }},
  };
  // The paths under the first folder, kept because the free functions cannot give them again once
  // the variable changes.
  std::vector<std::filesystem::path> before;
  for (const Path& p : table) {
    EXPECT_EQ(p.found(data), p.fresh()) << p.name;
    before.push_back(p.fresh());
  }
  ::setenv("XDG_DATA_HOME", "/elsewhere", 1);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(table[i].found(data), before[i]) << table[i].name;
    // Shows that the change reached the free functions; without it the line above could pass with
    // nothing changed.
    EXPECT_NE(table[i].fresh(), before[i]) << table[i].name;
  }
}

TEST_F(PathsTest, NoFolderIsFatal) {
  // The block runs in a child process, so the removed variables stay set for the tests that
  // follow. HOME goes too, as the usual fallback for an unset XDG_DATA_HOME. The pattern is
  // anchored at both ends, so the message must be all that the child writes to stderr.
  EXPECT_EXIT(
      {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        (void)client_dir();
      },
      ::testing::ExitedWithCode(101), "^Failed to get base dirs\n$");
}

}  // namespace
}  // namespace velmora::logic::paths
