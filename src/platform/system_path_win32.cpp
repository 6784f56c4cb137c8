#include "platform/system_path.h"
#include "platform/win32.h"

namespace velmora::platform {

std::filesystem::path system_path(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.empty()) return path;
  // Already extended (or a device): GetFullPathNameW would rewrite what must stay as written.
  if (native.starts_with(LR"(\\?\)") || native.starts_with(LR"(\??\)") ||
      native.starts_with(LR"(\\.\)")) {
    return path;
  }
  // Absolute, backslashes only, `.` and `..` resolved: under `\\?\` the system resolves nothing.
  // GetFullPathNameW takes paths of any length; with a buffer too small it returns the size
  // needed, which can grow when the current folder changes in between.
  std::wstring full(native.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(native.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;  // the call fails on the path as it is, too
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  return std::filesystem::path(extended_length_form(full));
}

}  // namespace velmora::platform
