/*
 * Checks that a program and its arguments, joined into one Windows command line, come apart again
 * unchanged. Fixed examples pin the exact quoting, then random arguments go through
 * `windows_command_line` and back through a splitter written here, so the round trip runs without
 * the Windows API. An argument with a NUL must be refused.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

// Splits a command line the way CommandLineToArgvW does: the program name runs to the next quote
// or blank without escapes; in arguments, 2n backslashes before a quote give n backslashes and the
// quote toggles quoting, 2n+1 give n backslashes and a literal quote, other backslashes are
// literal.
std::vector<std::string> split_windows(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  // Pushed even when empty, so the result has a first element for every line.
  out.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    // Pushed below even if nothing was added to it: `""` turns quoting on and off and gives an
    // empty argument.
    std::string arg;
    bool in_quotes = false;
    while (i < line.size() && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // Five backslashes and a quote give two backslashes and a literal quote. After an even
        // number the quote is left unread, and the next turn takes it as a toggle.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        in_quotes = !in_quotes;
        ++i;
      } else {
        arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, KnownForms) {
  std::vector<std::string> args{"plain",      "a b",        "",
                                "say \"hi\"", R"(C:\dir\)", R"(C:\dir with space\)",
                                R"(x\\"y)",   "tab\there"};
  auto line = windows_command_line(R"(C:\Users\u\velmora-updater.exe)", args);
  ASSERT_TRUE(line.has_value());
  // Backslashes double only before a quote, including the closing one: `C:\dir\` stays as it is,
  // while the quoted path ends in two. In `x\\"y` two become 2 * 2 + 1 = 5.
  EXPECT_EQ(*line, R"("C:\Users\u\velmora-updater.exe" plain "a b" "" "say \"hi\"" C:\dir\ )"
                   R"("C:\dir with space\\" x\\\\\"y "tab	here")");
}

TEST(WindowsCommandLine, RoundTripsThroughTheWindowsSplitter) {
  // Three of the eight characters are backslashes, so runs of them before quotes and at the end
  // come up often.
  const std::string alphabet = "ab \t\"\\\\\\";
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> args(rng() % 5);
    for (auto& a : args) {
      size_t len = rng() % 8;
      for (size_t k = 0; k < len; ++k) a += alphabet[rng() % alphabet.size()];
    }
    auto line = windows_command_line("C:\\p q\\u.exe", args);
    ASSERT_TRUE(line.has_value());
    auto split = split_windows(*line);
    ASSERT_EQ(split.front(), "C:\\p q\\u.exe");
    split.erase(split.begin());
    ASSERT_EQ(split, args) << *line;
  }
}

TEST(WindowsCommandLine, RefusesNul) {
  // The length is given because a string built from the literal alone would end at the NUL.
  std::vector<std::string> args{std::string("a\0b", 3)};
  auto line = windows_command_line("C:\\u.exe", args);
  ASSERT_FALSE(line.has_value());
  EXPECT_FALSE(line.error().os_code().has_value());
  EXPECT_EQ(line.error().debug().one_line().find("InvalidInput") != std::string::npos, true);
}

}  // namespace
}  // namespace velmora::platform
