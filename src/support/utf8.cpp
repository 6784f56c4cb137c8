/*
 * Checks, repairs, decodes and encodes UTF-8. The three readers walk the text by one shared
 * sequence check, so they agree on what is ill-formed; the two that replace go one byte past a
 * fault and try again, so a cut-off E2 82 gives two U+FFFD. The encoder stands apart and leaves
 * the range of the code to its caller.
 */
#include "support/utf8.h"

namespace velmora::support {

namespace {
// Length of the well-formed sequence at the start of `s`, or 0 when it is ill-formed.
size_t sequence_length(std::string_view s) {
  // `s` must not be empty: its first byte is read without a check, and the callers loop only while
  // text is left.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrower bounds for the second byte reject overlong forms (after E0 and F0), surrogates
    // (after ED) and codes above U+10FFFF (after F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    size_t n = sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = sequence_length(text);
    if (n == 0) {
      out += U'\uFFFD';
      text.remove_prefix(1);
      continue;
    }
    const auto byte = [&](size_t i) { return static_cast<char32_t>(text[i] & 0xFF); };
    // The mask drops the length bits: for E2 82 AC, n is 3 and 0xE2 & 0x0F is 2; two steps of six
    // bits then give 0x82 and 0x20AC.
    char32_t code = n == 1 ? byte(0) : byte(0) & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) code = (code << 6) | (byte(i) & 0x3F);
    out += code;
    text.remove_prefix(n);
  }
  return out;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace velmora::support
