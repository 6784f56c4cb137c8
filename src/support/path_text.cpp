/*
 * Converts between UTF-8 text and filesystem paths, replacing ill-formed input instead of failing.
 */
#include "support/path_text.h"

#include "support/utf8.h"

namespace velmora::support {

std::filesystem::path path_from_utf8(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  // The char8_t view makes the constructor read the bytes as UTF-8 on every platform; the path
  // keeps its own copy, so `valid` may go.
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(valid.data()), valid.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  try {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::exception&) {
    // An unpaired surrogate: keep what can be shown.
    std::string out;
    for (wchar_t c : path.native()) out += (c < 0x80) ? static_cast<char>(c) : '?';
    return out;
  }
#else
  return lossy_utf8(path.native());
#endif
}

}  // namespace velmora::support
