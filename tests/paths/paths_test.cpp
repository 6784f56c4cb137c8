#include "paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace velmora::logic::paths {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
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
    EXPECT_EQ(zip.parent_path(), "/data/home/godot/app_userdata/Velmora/updates") << tag;
  }
  EXPECT_EQ(update_zip_name("a/b\\c:d"), "velmora-a_b_c_d.zip");
}

TEST_F(PathsTest, LooksTheFolderUpOnEveryCall) {
  EXPECT_EQ(client_dir(), "/data/home/godot/app_userdata/Velmora/client");
  ::setenv("XDG_DATA_HOME", "/elsewhere", 1);
  EXPECT_EQ(client_dir(), "/elsewhere/godot/app_userdata/Velmora/client");
}

TEST_F(PathsTest, NoFolderIsFatal) {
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
