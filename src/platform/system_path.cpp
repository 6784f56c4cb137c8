#include "platform/system_path.h"

namespace velmora::platform {

std::wstring extended_length_form(std::wstring_view full) {
  const auto is_separator = [](wchar_t c) { return c == L'\\'; };
  const auto is_letter = [](wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
  };
  // `\\?\`, `\??\` and `\\.\` name what they name already, without the system's rewriting.
  if (full.size() >= 4 && is_separator(full[0]) && is_separator(full[3]) &&
      ((is_separator(full[1]) && (full[2] == L'?' || full[2] == L'.')) ||
       (full[1] == L'?' && full[2] == L'?'))) {
    return std::wstring(full);
  }
  // A drive: `C:\`.
  if (full.size() >= 3 && is_letter(full[0]) && full[1] == L':' && is_separator(full[2])) {
    return L"\\\\?\\" + std::wstring(full);
  }
  // A share: `\\server\share`, at least one character of a server name.
  if (full.size() >= 3 && is_separator(full[0]) && is_separator(full[1]) &&
      !is_separator(full[2])) {
    return L"\\\\?\\UNC\\" + std::wstring(full.substr(2));
  }
  return std::wstring(full);
}

}  // namespace velmora::platform
