/*
 * Checks where an error ends up when it can't be shown in a dialog, and the text that reports a
 * failed dialog. The fixture clears both display variables before its tests, so each one starts
 * without a display and sets only what it needs; the process environment is shared state, so it is
 * put back afterwards. The last test compares formatted text only and needs no fixture.
 */
#include "desktop/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "error/error.h"

namespace velmora::desktop {

namespace error = logic::error;
using logic::Error;
namespace {

// Saves DISPLAY and WAYLAND_DISPLAY and puts them back afterwards.
class ShowErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* saved : {&display_, &wayland_}) saved->reset();
    // Copied into a string before the variable is unset, as the pointer from getenv may not
    // outlive a change to the environment.
    if (const char* v = std::getenv("DISPLAY")) display_ = v;
    if (const char* v = std::getenv("WAYLAND_DISPLAY")) wayland_ = v;
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    restore("DISPLAY", display_);
    restore("WAYLAND_DISPLAY", wayland_);
  }

  // An empty optional means the variable was not set, which differs from set but empty: the first
  // is unset again, the second set to "".
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  // The ENOENT inside does not appear in the text the tests expect, which gives only the path.
  const Error error_ = error::Launch{"/d/client/velmora.x86_64", platform::IoError::os(ENOENT)};

 private:
  std::optional<std::string> display_;
  std::optional<std::string> wayland_;
};

TEST_F(ShowErrorTest, WithoutADisplayTheMessageGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  auto shown = show_error(error_.message());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to launch child process:\n/d/client/velmora.x86_64\n");
  EXPECT_TRUE(shown.has_value()) << shown.error().message();
}

TEST_F(ShowErrorTest, ADisplayThatCannotBeReachedCountsAsNoDisplay) {
  // Counts up from 4242 to the first number without an X11 socket file, so that DISPLAY names a
  // server that isn't there.
  int number = 4242;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto shown = show_error(error_.message());
  // The window system's libraries may have complained before.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::EndsWith("Failed to launch child process:\n/d/client/velmora.x86_64\n"));
  EXPECT_TRUE(shown.has_value()) << shown.error().message();
}

TEST(DialogFailureText, GivesBothErrorsInTheirDetailedForms) {
  const Error error =
      error::Unzip{platform::IoError::custom(platform::ErrorKind::InvalidData, "CRC error")};
  // The dialog's error goes in as an error, the original one as text already formatted.
  EXPECT_EQ(dialog_failure_text(platform::IoError::custom(platform::ErrorKind::Other,
                                                          "No message system available"),
                                error.debug().pretty()),
            "Failed to show error dialog:\n"
            "Custom {\n"
            "    kind: Other,\n"
            "    error: \"No message system available\",\n"
            "}\n"
            "Original error:\n"
            "Unzip(\n"
            "    Custom {\n"
            "        kind: InvalidData,\n"
            "        error: \"CRC error\",\n"
            "    },\n"
            ")");
}

}  // namespace
}  // namespace velmora::desktop
