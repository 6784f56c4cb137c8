#pragma once

// The INI dialect of the update-info file.
//
// Reading: a UTF-8 byte-order mark at the start is skipped and the rest must be valid UTF-8.
// Lines end with LF, CR LF or CR. Blank lines are skipped, and a line whose first character
// after leading blanks is ";" or "#" is a comment. "[name]" starts a section (the name trimmed;
// after "]" only blanks or a comment may follow). Any other line is "key=value" or "key:value":
// the key runs to the first "=" or ":", key and value are trimmed of surrounding blanks. A value
// that begins with a double or a single quote runs to the next quote of the same kind on that
// line, the quotes are dropped and the rest of the line (trimmed at its end) is appended.
// Backslash escapes are decoded in names, keys and values: \0 \a \b \t \r \n stand for NUL, BEL,
// BS, TAB, CR and LF, \x and four hexadecimal digits for that code point, and a backslash before
// any other character for that character itself (so \v and \f read as the letters). An escaped
// character is never a delimiter and never trimmed. Blanks are space, TAB, VT and FF.
//
// Writing: CR LF after every line, one empty line between sections, nothing for no sections.
// Names, keys and values are escaped: a backslash is doubled; NUL, BEL, BS, TAB, LF, VT, FF and CR
// become \0 \a \b \t \n \v \f \r; other characters below 0x20 and DEL become \x and four
// lowercase hexadecimal digits; everything else, "=", ":", quotes and "]" included, is unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::logic::config::ini {

/// One section with its key lines in file order (a repeated key is kept; the first one counts).
struct Section {
  /// None for the key lines ahead of the first header.
  std::optional<std::string> name;
  std::vector<std::pair<std::string, std::string>> entries;

  /// The value of the first entry named `key`; none when there is no such entry.
  std::optional<std::string_view> get(std::string_view key) const;

  bool operator==(const Section&) const = default;
};

/// Parses `text` into its sections in file order (a repeated section name gives one section per
/// occurrence). None when the text is not valid UTF-8 or a line is malformed: a header without
/// its "]" or with other text after it, a key line without "=" or ":", a quoted value without its
/// closing quote, a backslash at the end of a line, or a \x escape without four hexadecimal
/// digits of a Unicode scalar value.
std::optional<std::vector<Section>> parse(std::string_view text);

/// Writes `sections` in file form: for each, "[" name "]" (omitted for a nameless section) and a
/// "key=value" line per entry, each line followed by CR LF, one empty line between sections.
/// Empty for no sections.
std::string write(const std::vector<Section>& sections);

/// The escaped form of a name, key or value as `write` puts it into the file.
std::string escape(std::string_view text);

}  // namespace velmora::logic::config::ini
