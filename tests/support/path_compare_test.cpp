/*
 * Runs two path comparisons, one with Windows rules and one with POSIX rules, over tables of path
 * pairs. Both tables share `Case`, and each pair is tried in both orders, so a comparison that is
 * not symmetric fails. The paths are compared as text, component by component.
 */
#include "support/path_compare.h"

#include <gtest/gtest.h>

namespace velmora::support {
namespace {

struct Case {
  const char* a;
  const char* b;
  bool equal;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the failing pair in its
// messages.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.a << (c.equal ? " == " : " != ") << c.b;
}

class WindowsPaths : public ::testing::TestWithParam<Case> {};

TEST_P(WindowsPaths, CompareComponentWise) {
  const auto& c = GetParam();
  EXPECT_EQ(windows_paths_equal(c.a, c.b), c.equal);
  EXPECT_EQ(windows_paths_equal(c.b, c.a), c.equal);
}

constexpr const char* kUpdater =
    R"(C:\Users\u\AppData\Roaming\Godot\app_userdata\Velmora\velmora-updater.exe)";

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsPaths,
    ::testing::Values(
        Case{kUpdater, kUpdater, true},
        Case{kUpdater, "C:/Users/u/AppData/Roaming/Godot/app_userdata/Velmora/velmora-updater.exe",
             true},
        Case{kUpdater,
             R"(c:\Users\u\AppData\Roaming\Godot\app_userdata\Velmora\velmora-updater.exe)", true},
        Case{kUpdater,
             R"(C:\\Users\u\\AppData\Roaming\.\Godot\app_userdata\Velmora\velmora-updater.exe\)",
             true},
        Case{kUpdater,
             R"(C:\users\u\AppData\Roaming\Godot\app_userdata\Velmora\velmora-updater.exe)", false},
        Case{kUpdater, "velmora-updater.exe", false},
        Case{kUpdater, R"(.\velmora-updater.exe)", false}, Case{R"(C:\a\..\b)", R"(C:\b)", false},
        Case{R"(C:\a\..\b)", R"(C:/a/../b/)", true}, Case{R"(.\a)", "a", false},
        Case{R"(.\a)", "./a/.", true}, Case{R"(a\.\b)", "a/b", true},
        Case{R"(C:a)", R"(C:\a)", false}, Case{R"(C:\a)", R"(\a)", false},
        Case{R"(C:\a)", R"(D:\a)", false}, Case{R"(\\server\share\a)", R"(//server/share/a)", true},
        Case{R"(\\server\share\a)", R"(\\Server\share\a)", false},
        Case{R"(\\?\C:\a)", R"(\\?\c:\a)", true}, Case{R"(\\?\C:\a)", R"(C:\a)", false},
        Case{R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)", false}, Case{"", "", true},
        Case{"/", R"(\)", true}));

// A fixture of its own keeps the POSIX table from running against the Windows comparison.
class PosixPaths : public ::testing::TestWithParam<Case> {};

TEST_P(PosixPaths, CompareComponentWise) {
  const auto& c = GetParam();
  EXPECT_EQ(posix_paths_equal(c.a, c.b), c.equal);
  EXPECT_EQ(posix_paths_equal(c.b, c.a), c.equal);
}

// A backslash is an ordinary character here, so `/a\b` is one component and differs from `/a/b`.
// Repeated leading `./` count as one, but `./velmora-updater` still differs from the bare name.
INSTANTIATE_TEST_SUITE_P(
    Table, PosixPaths,
    ::testing::Values(Case{"/home/u/.local/share/x", "/home/u/.local/share/x", true},
                      Case{"/home/u/.local/share/x", "//home///u/./.local/share/x/", true},
                      Case{"/home/u/x", "/home/U/x", false}, Case{"/home/u/x", "home/u/x", false},
                      Case{"./velmora-updater", "velmora-updater", false},
                      Case{"./velmora-updater", "././velmora-updater", true},
                      Case{"/a/../b", "/b", false}, Case{"/a/../b", "/a/..//b/.", true},
                      Case{"/a\\b", "/a/b", false}, Case{".", "./", true}, Case{"a", "a/.", true}));

}  // namespace
}  // namespace velmora::support
