#include "platform/system_path.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

// The text of the extended-length form, the same on every system (the Windows layer gives it the
// full path that the system resolved).
TEST(ExtendedLengthForm, PrefixesDrivesAndSharesAndLeavesTheRest) {
  const std::wstring deep = LR"(C:\Users\Ann\AppData\Roaming\)" + std::wstring(300, L'x');
  struct Case {
    std::wstring full;
    std::wstring expected;
  };
  const Case cases[] = {
      {LR"(C:\Users\Ann\AppData\Roaming)", LR"(\\?\C:\Users\Ann\AppData\Roaming)"},
      {LR"(z:\tmp\x)", LR"(\\?\z:\tmp\x)"},
      {LR"(C:\)", LR"(\\?\C:\)"},
      {deep, LR"(\\?\)" + deep},
      {LR"(\\server\share\Velmora\client)", LR"(\\?\UNC\server\share\Velmora\client)"},
      {LR"(\\server\share)", LR"(\\?\UNC\server\share)"},
      // Already extended, an NT path, a device: as they are, never prefixed twice.
      {LR"(\\?\C:\x)", LR"(\\?\C:\x)"},
      {LR"(\\?\UNC\server\share\x)", LR"(\\?\UNC\server\share\x)"},
      {LR"(\??\C:\x)", LR"(\??\C:\x)"},
      {LR"(\\.\pipe\name)", LR"(\\.\pipe\name)"},
      // What is not a full path is left to the system as it was.
      {L"", L""},
      {LR"(relative\x)", LR"(relative\x)"},
      {LR"(C:x)", LR"(C:x)"},
      {LR"(\\)", LR"(\\)"},
      {LR"(\\\x)", LR"(\\\x)"},
      {LR"(1:\x)", LR"(1:\x)"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(extended_length_form(c.full), c.expected);
  }
}

}  // namespace
}  // namespace velmora::platform
