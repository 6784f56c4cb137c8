/*
 * Checks the command-line parser with two tables, one of argument lists that must give a certain
 * mode and one of lists that must give a certain message. Each row runs as a test of its own
 * through a parameterized fixture. A last test covers the entry point that ends the process
 * instead of returning an error.
 */
#include "app/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::app {
namespace {

using core::Channel;
using core::Mode;
namespace mode = core::mode;

using Args = std::vector<std::string>;

struct Accepted {
  Args args;
  Mode mode;
};

class ArgumentsAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(ArgumentsAccepted, ParsesByPosition) {
  const auto& param = GetParam();
  auto parsed = Arguments::parse(param.args);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // front() needs a non-empty list, so each accepted row must start with a program name.
  EXPECT_EQ(parsed->program, param.args.front());
  EXPECT_EQ(parsed->mode, param.mode);
}

// The rows pin down that values after the channel are taken by position and not checked:
// "not-a-date" and empty strings pass, "-r" after a local channel is the tag, and arguments beyond
// the zip path are ignored. Tests are named by row index, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentsAccepted,
    ::testing::Values(
        Accepted{{"updater"}, mode::Default{}},
        Accepted{{"updater", "-r", "release", "1.2", "not-a-date", "https://x/y.zip"},
                 mode::Remote{Channel::Release, "1.2", "not-a-date", "https://x/y.zip"}},
        Accepted{{"updater", "--remote", "debug", "", "", ""},
                 mode::Remote{Channel::Debug, "", "", ""}},
        Accepted{{"updater", "--local", "debug", "t", "/tmp/a b.zip", "extra", "more"},
                 mode::Local{Channel::Debug, "t", "/tmp/a b.zip"}},
        Accepted{{"updater", "-l", "release", "-r", "x"}, mode::Local{Channel::Release, "-r", "x"}},
        Accepted{{"C:\\Program Files\\u.exe", "-l", "release", "--local", ""},
                 mode::Local{Channel::Release, "--local", ""}}),
    [](const auto& info) { return std::to_string(info.index); });

struct Rejected {
  Args args;
  std::string message;
};

class ArgumentsRejected : public ::testing::TestWithParam<Rejected> {};

TEST_P(ArgumentsRejected, GivesItsOwnMessage) {
  auto parsed = Arguments::parse(GetParam().args);
  ASSERT_FALSE(parsed.has_value());
  // The whole text is compared, including whether it ends in a full stop, which differs between
  // messages.
  EXPECT_EQ(parsed.error(), GetParam().message);
}

// Matching is exact: "--Remote", "Release" and " release" are refused. Where several things are
// wrong, the leftmost is reported: "--remote beta" gives the invalid channel, not the missing tag.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentsRejected,
    ::testing::Values(Rejected{{}, "Malformed arguments: Missing program name"},
                      Rejected{{"u", ""}, "Unrecognized argument."},
                      Rejected{{"u", "-L", "release", "t", "z"}, "Unrecognized argument."},
                      Rejected{{"u", "/local"}, "Unrecognized argument."},
                      Rejected{{"u", "--Remote"}, "Unrecognized argument."},
                      Rejected{{"u", "--help"}, "Unrecognized argument."},
                      Rejected{{"u", "--remote"}, "Missing channel argument."},
                      Rejected{{"u", "-l"}, "Missing channel argument."},
                      Rejected{{"u", "--remote", "beta"}, "Invalid channel argument."},
                      Rejected{{"u", "--local", "Release", "t", "z"}, "Invalid channel argument."},
                      Rejected{{"u", "--local", " release", "t", "z"}, "Invalid channel argument."},
                      Rejected{{"u", "--remote", "release"}, "Missing tag argument."},
                      Rejected{{"u", "--remote", "release", "t"}, "Missing created_at argument"},
                      Rejected{{"u", "--remote", "release", "t", "2021-01-01T00:00:00Z"},
                               "Missing URL argument"},
                      Rejected{{"u", "--local", "debug"}, "Missing tag name argument."},
                      Rejected{{"u", "--local", "debug", "t"}, "Missing zip_path name argument."}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(ArgumentsFromIter, MalformedCommandLineExitsWith101AndMessage) {
  Args args{"u", "--remote"};
  // The statement runs in a child process, which must exit with status 101; returning normally
  // fails the test. The anchors allow nothing else on standard error.
  EXPECT_EXIT(Arguments::from_iter(args), ::testing::ExitedWithCode(101),
              "^Missing channel argument\\.\n$");
}

}  // namespace
}  // namespace velmora::app
