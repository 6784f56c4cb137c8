/*
 * Converts text between UTF-8 and UTF-16 by calling the Win32 converter twice: once without a
 * buffer to learn the length, then again to fill a string of exactly that length. Sizes are passed
 * explicitly, so no terminator is counted and embedded NUL characters survive.
 */
#include "platform/win32.h"

namespace velmora::platform::win32 {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::optional<std::string> narrow(std::wstring_view text) {
  // Empty text has to return here: the converter gives 0 for a zero length, which the check below
  // would take for invalid text.
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0,
                                     nullptr, nullptr);
  if (length == 0) return std::nullopt;
  std::string utf8(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, utf8.data(), length,
                        nullptr, nullptr);
  return utf8;
}

std::string narrow_lossy(std::wstring_view text) {
  if (text.empty()) return {};
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
  const int size = static_cast<int>(text.size());
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

}  // namespace velmora::platform::win32
