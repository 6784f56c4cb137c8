/*
 * Turns INI text into sections and sections back into text. parse cuts each line at the delimiters
 * that find_unescaped reports and only then hands the raw pieces to decode, so an escaped
 * delimiter cannot split a line. One malformed line discards the whole result, not just that line.
 * write takes the opposite path and sends names, keys and values through escape.
 */
#include "record/ini.h"

#include <cstdint>
#include <cstdio>

#include "support/utf8.h"

namespace velmora::logic::config::ini {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// The position of the first character of `stops` in `text` that is not escaped by a backslash.
size_t find_unescaped(std::string_view text, std::string_view stops) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Together with the loop's own step this passes over the escaped character. After a lone
      // backslash at the end the index runs past the size and the loop ends, giving npos.
      ++i;
    } else if (stops.find(text[i]) != npos) {
      return i;
    }
  }
  return npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Trim { None, End, Both };

// Decodes the backslash escapes of `raw` and trims unescaped blanks as `trim` says. None for a
// backslash with nothing after it or a bad \x escape.
std::optional<std::string> decode(std::string_view raw, Trim trim) {
  std::string out;
  size_t solid_begin = npos;  // where the first character that is not trimmed starts in `out`
  size_t solid_end = 0;       // where the last one ends
  for (size_t i = 0; i < raw.size(); ++i) {
    const size_t before = out.size();
    const char c = raw[i];
    if (c != '\\') {
      out += c;
      // An unescaped blank goes into the output but skips the marking below, while an escaped one
      // reaches it. With Both, the raw text blank, a, backslash, blank, blank decodes to four
      // characters; the solid range is 1 to 3, so the result is a and one blank.
      if (is_blank(c)) continue;
    } else {
      if (++i == raw.size()) return std::nullopt;
      switch (raw[i]) {
        case '0':
          out += '\0';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'n':
          out += '\n';
          break;
        case 'x': {
          if (raw.size() - i - 1 < 4) return std::nullopt;
          std::uint32_t code = 0;
          for (size_t k = 1; k <= 4; ++k) {
            const int digit = hex_value(raw[i + k]);
            if (digit < 0) return std::nullopt;
            code = code * 16 + static_cast<std::uint32_t>(digit);
          }
          // Surrogates are not scalar values. Four digits reach no further than 0xFFFF, so no
          // upper limit needs a check.
          if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
          support::append_utf8(out, code);
          // Leaves i on the last digit; the loop's increment then steps past it.
          i += 4;
          break;
        }
        // A multi-byte UTF-8 character after the backslash works too: its first byte is added here
        // and the others follow as plain bytes.
        default:
          out += raw[i];
      }
    }
    if (solid_begin == npos) solid_begin = before;
    solid_end = out.size();
  }
  switch (trim) {
    case Trim::None:
      return out;
    case Trim::End:
      return out.substr(0, solid_end);
    case Trim::Both:
      // Without the check, text of blanks alone would call substr with npos as the start, which
      // throws.
      return solid_begin == npos ? std::string() : out.substr(solid_begin, solid_end - solid_begin);
  }
  return out;
}

// The value after "=" or ":": quoted or plain.
std::optional<std::string> parse_value(std::string_view raw) {
  raw = skip_blanks(raw);
  if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) return decode(raw, Trim::Both);
  const char quote = raw.front();
  raw.remove_prefix(1);
  const size_t close = find_unescaped(raw, std::string_view(&quote, 1));
  if (close == npos) return std::nullopt;
  auto quoted = decode(raw.substr(0, close), Trim::None);
  // The rest keeps its leading blanks, and a semicolon in it starts no comment: "a b" ;c gives a b
  // ;c.
  auto rest = decode(raw.substr(close + 1), Trim::End);
  if (!quoted || !rest) return std::nullopt;
  return *quoted + *rest;
}

}  // namespace

std::optional<std::string_view> Section::get(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::vector<Section>> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!support::is_valid_utf8(text)) return std::nullopt;

  std::vector<Section> sections;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    std::string_view line = skip_blanks(text.substr(0, end));
    // Takes a single line-end character. For CR LF the LF is then left as the end of an empty
    // line, which is skipped below.
    text.remove_prefix(end == npos ? text.size() : end + 1);

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      line.remove_prefix(1);
      const size_t close = find_unescaped(line, "]");
      if (close == npos) return std::nullopt;
      const std::string_view after = skip_blanks(line.substr(close + 1));
      if (!after.empty() && after.front() != ';' && after.front() != '#') return std::nullopt;
      auto name = decode(line.substr(0, close), Trim::Both);
      if (!name) return std::nullopt;
      sections.push_back(Section{std::move(*name), {}});
      continue;
    }
    // The first delimiter wins: k=a=b has the value a=b, while a\=b=c has the key a=b and the
    // value c.
    const size_t separator = find_unescaped(line, "=:");
    if (separator == npos) return std::nullopt;
    auto key = decode(line.substr(0, separator), Trim::Both);
    auto value = parse_value(line.substr(separator + 1));
    if (!key || !value) return std::nullopt;
    // The nameless section exists only when a key line comes before the first header, so back()
    // below has a section to add to.
    if (sections.empty()) sections.push_back(Section{std::nullopt, {}});
    sections.back().entries.emplace_back(std::move(*key), std::move(*value));
  }
  return sections;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast keeps UTF-8 bytes from 0x80 up out of this branch where char is signed and they
        // would compare as negative.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string write(const std::vector<Section>& sections) {
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\r\n";
    const Section& section = sections[i];
    if (section.name) out += "[" + escape(*section.name) + "]\r\n";
    for (const auto& [key, value] : section.entries) {
      out += escape(key) + "=" + escape(value) + "\r\n";
    }
  }
  return out;
}

}  // namespace velmora::logic::config::ini
