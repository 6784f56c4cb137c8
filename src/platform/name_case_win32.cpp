#include "platform/name_case.h"
#include "platform/win32.h"

namespace velmora::platform {

std::string fold_name_case(std::string_view name) {
  std::wstring units = win32::widen(name);
  for (wchar_t& unit : units) {
    if (unit < 0x80) {
      if (unit >= L'a' && unit <= L'z') unit = static_cast<wchar_t>(unit - L'a' + L'A');
      continue;
    }
    // A surrogate is half of a character outside the Basic Multilingual Plane, which NTFS does
    // not fold.
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    wchar_t upper = 0;
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &unit, 1, &upper, 1, nullptr,
                        nullptr, 0) == 1 &&
        (upper < 0xD800 || upper > 0xDFFF)) {
      unit = upper;
    }
  }
  return win32::narrow_lossy(units);
}

}  // namespace velmora::platform
