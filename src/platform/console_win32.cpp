#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/win32.h"
#include "support/log.h"

namespace velmora::platform {

namespace {

// Writes all of `text` to the standard handle `which`. A console gets UTF-16 through
// WriteConsoleW (so that any console code page shows the text); a file or pipe gets the UTF-8
// bytes. A missing handle, as a GUI program usually has, is skipped; so is any failure.
void write_standard(DWORD which, std::string_view text) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    std::wstring wide = win32::widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
      if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

void write_stdout(std::string_view text) {
  std::fflush(stdout);
  write_standard(STD_OUTPUT_HANDLE, text);
  support::log::record(text);
}

void write_stderr(std::string_view text) {
  std::fflush(stderr);
  write_standard(STD_ERROR_HANDLE, text);
  support::log::record(text);
}

}  // namespace velmora::platform
