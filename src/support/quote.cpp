/*
 * Writes text in a quoted, escaped form for diagnostics, with the escapes of control characters in
 * a function that can be called alone.
 */
#include "support/quote.h"

#include <cstdio>

namespace velmora::support {

std::string control_escape(unsigned code) {
  switch (code) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case 0:
      return "\\0";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", code);
      return buf;
    }
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += control_escape(static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velmora::support
