#include "zip/entry_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::logic {
namespace {

namespace fs = std::filesystem;

// Names that stay below the target on any system, and those that only Windows cannot hold as
// written (refused by the Windows rules alone).
TEST(EntryName, RefusesWhatWouldLeaveTheFolderOrChangeItsMeaningOnWindows) {
  struct Case {
    std::string name;
    bool portable;  // accepted by the portable rules
    bool windows;   // accepted by the Windows rules
  };
  const std::vector<Case> cases = {
      {"game.exe", true, true},
      {"data/pack/a.bin", true, true},
      {"./a//b", true, true},
      {"Con/../x", false, false},
      // A drive, device or stream anywhere, not only at the start.
      {"./E:evil.dll", false, false},
      {"sub/E:evil.dll", false, false},
      {"sub\\E:\\evil.dll", false, false},
      {"a/file.txt:stream", false, false},
      {"a/\\\\?\\C:\\x", false, false},
      {"\\\\server\\share\\x", false, false},
      {"//server/share/x", false, false},
      {std::string("a\0b", 3), false, false},
      // What Windows drops or reserves.
      {"name.", true, false},
      {"name ", true, false},
      {"dir./x", true, false},
      {"CON", true, false},
      {"con.txt", true, false},
      {"sub/Nul.tar.gz", true, false},
      {"aux", true, false},
      {"PRN", true, false},
      {"COM1", true, false},
      {"lpt9.dat", true, false},
      {"COM0", true, false},
      {"lpt0.log", true, false},
      {"LPT10", true, true},
      {"COM\xC2\xB9", true, false},  // COM and a superscript 1: a device too
      {"com\xC2\xB2.txt", true, false},
      {"sub/LPT\xC2\xB3", true, false},
      {"LPT\xC2\xB9.dat", true, false},
      {"COM\xC2\xB4", true, true},  // no superscript 4 is a device
      {"CONIN$", true, false},
      {"conout$.txt", true, false},
      {"CONIN", true, true},
      {"console", true, true},
      // A device name with spaces before its extension is the device.
      {"NUL .txt", true, false},
      {"sub/com1  .log", true, false},
      {"NULL .txt", true, true},
      // The form of an 8.3 short name, which NTFS may resolve to another entry's long name.
      {"GAMEDA~1/x", true, false},
      {"data/PROGR~12.EXE", true, false},
      {"a~1.txt", true, false},
      {"long-name~1", true, true},  // longer than eight: no short name
      {"GAMEDA~1.text", true, true},
      {"GAMEDA~X", true, true},
      {"~", true, true},
      // Bytes that are not UTF-8: converted lossily, two names could become one.
      {"data/\xFF.bin", true, false},
      {"caf\xE9", true, false},
      {"half\xC3", true, false},
      {"gr\xC3\xBCn", true, true},
      {"a<b", true, false},
      {"a>b", true, false},
      {"a\"b", true, false},
      {"a|b", true, false},
      {"a?b", true, false},
      {"a*b", true, false},
      {"tab\there", true, false},
      {"bell\x07", true, false},
      {"unit\x1f", true, false},
      {"del\x7f", true, false},
      // A space inside a name, or at its start, is an ordinary character; so is the rest of
      // printable ASCII that Windows allows.
      {"My Game/read me.txt", true, true},
      {" leading", true, true},
      {"sub folder/ x", true, true},
      {"a!#$%&'()+,-;=@[]^_`{}~b", true, true},
      {".hidden", true, true},
      {"..c", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto portable = check_entry_name(c.name, NameRules::Portable);
    const auto windows = check_entry_name(c.name, NameRules::Windows);
    EXPECT_EQ(portable.has_value(), c.portable);
    EXPECT_EQ(windows.has_value(), c.windows);
    // A refusal says why.
    if (!windows) {
      EXPECT_FALSE(windows.error().empty());
    }
  }
}

TEST(EntryName, PathBelowNeverReplacesTheRoot) {
  const fs::path root = fs::path("data") / "client";
  EXPECT_EQ(path_below(root, std::vector<std::string>{"a", "b.txt"}), root / "a" / "b.txt");
  EXPECT_EQ(path_below(root, std::vector<std::string>{}), root);
  // Even a component that no checked name holds is appended, not put in the root's place.
  const fs::path joined = path_below(root, std::vector<std::string>{"/etc"});
  EXPECT_TRUE(joined.native().starts_with(root.native())) << joined;
}

}  // namespace
}  // namespace velmora::logic
