/*
 * Runs tables of INI text through `parse` and hand-built sections through `escape` and `write`,
 * comparing the results as `Section` values, which pair an optional name with key/value entries in
 * file order. The reading tests settle which text is accepted and what it turns into, the writing
 * tests which exact bytes come out. The last test joins both directions, sending sections through
 * `write` and back through `parse`. The two are not mirror images: quotes around a value are
 * dropped on reading, and VT and FF come back as letters. `PrintTo` shapes the failure messages of
 * these comparisons.
 */
#include "record/ini.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/quote.h"

namespace velmora::logic::config::ini {
// Failures show the sections in quoted form.
void PrintTo(const Section& section, std::ostream* out) {
  *out << (section.name ? support::quoted(*section.name) : "(none)") << " {";
  for (const auto& [key, value] : section.entries) {
    *out << " " << support::quoted(key) << "=" << support::quoted(value);
  }
  *out << " }";
}

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Builds a section that has a header. Keys standing before the first header belong to a section
// whose name is `std::nullopt`, so that case builds its `Section` directly.
Section named(std::string name, Entries entries) {
  return Section{std::move(name), entries};
}

// One accepted text with the sections expected from it, in file order and with repeated sections
// and keys kept apart.
struct ReadCase {
  std::string label;
  std::string text;
  std::vector<Section> sections;
};

TEST(IniRead, ReadsTheDialect) {
  const std::vector<ReadCase> cases = {
      {"empty file", "", {}},
      {"only blank lines and comments", "\r\n  \r\n; one\r\n# two\r\n\t; three\r\n", {}},
      {"written form",
       "[a]\r\nk=v\r\n\r\n[b]\r\nk=w\r\n",
       {named("a", {{"k", "v"}}), named("b", {{"k", "w"}})}},
      {"LF line ends", "[a]\nk=v\n", {named("a", {{"k", "v"}})}},
      {"CR line ends", "[a]\rk=v\r", {named("a", {{"k", "v"}})}},
      {"no line end at the end", "[a]\r\nk=v", {named("a", {{"k", "v"}})}},
      {"byte-order mark skipped", "\xEF\xBB\xBF[a]\r\nk=v\r\n", {named("a", {{"k", "v"}})}},
      {"colon separates too", "[a]\r\nk:v\r\n", {named("a", {{"k", "v"}})}},
      {"first separator ends the key",
       "[a]\r\nk=x:y=z\r\nm:x=y\r\n",
       {named("a", {{"k", "x:y=z"}, {"m", "x=y"}})}},
      {"trimmed name, key and value",
       "[  a b  ]\r\n  k k \t=  v v \t\r\n",
       {named("a b", {{"k k", "v v"}})}},
      {"empty value", "[a]\r\nk=\r\nm=   \r\n", {named("a", {{"k", ""}, {"m", ""}})}},
      {"comment after a header", "[a] ; note\r\nk=v\r\n", {named("a", {{"k", "v"}})}},
      {"comment character inside a value",
       "[a]\r\nk=v ; not a comment # nor this\r\n",
       {named("a", {{"k", "v ; not a comment # nor this"}})}},
      {"double-quoted value", "[a]\r\nk=\"  v = w  \"\r\n", {named("a", {{"k", "  v = w  "}})}},
      {"single-quoted value", "[a]\r\nk='x\"y'\r\n", {named("a", {{"k", "x\"y"}})}},
      {"text after the closing quote",
       "[a]\r\nk=\"release.1\"  extra  \r\n",
       {named("a", {{"k", "release.1  extra"}})}},
      {"quote inside the quotes, escaped",
       "[a]\r\nk=\"a\\\"b\"\r\n",
       {named("a", {{"k", "a\"b"}})}},
      {"quote not at the start is plain", "[a]\r\nk=a\"b\r\n", {named("a", {{"k", "a\"b"}})}},
      {"quotes in the tail are plain", "[a]\r\nk=\"a\"b\"\r\n", {named("a", {{"k", "ab\""}})}},
      {"escapes",
       "[a]\r\nk=\\0\\a\\b\\t\\r\\n\\\\\\v\\f\\q\\=\r\n",
       {named("a", {{"k", std::string("\0\a\b\t\r\n\\vfq=", 11)}})}},
      {"hex escapes",
       "[a]\r\nk=\\x0001\\x007f\\x00e9\\x20AC\\xFFFD\r\n",
       {named("a", {{"k", "\x01\x7f\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD"}})}},
      {"escapes in names and keys",
       "[re\\x0001\\]a]\r\nk\\=\\:y=v\r\n",
       {named("re\x01]a", {{"k=:y", "v"}})}},
      {"escaped blanks are kept",
       "[a]\r\nk=\\  v \\ \r\nm=\" x \"\\t \r\n",
       {named("a", {{"k", "  v  "}, {"m", " x \t"}})}},
      {"keys before the first header",
       "k=v\r\n[a]\r\nm=w\r\n",
       {Section{std::nullopt, {{"k", "v"}}}, named("a", {{"m", "w"}})}},
      {"repeated sections kept in order",
       "[a]\r\nk=1\r\n[b]\r\nk=2\r\n[a]\r\nk=3\r\n",
       {named("a", {{"k", "1"}}), named("b", {{"k", "2"}}), named("a", {{"k", "3"}})}},
      {"repeated keys kept", "[a]\r\nk=1\r\nk=2\r\n", {named("a", {{"k", "1"}, {"k", "2"}})}},
      {"section without keys", "[a]\r\n[b]\r\nk=v\r\n", {named("a", {}), named("b", {{"k", "v"}})}},
      {"non-ASCII text",
       "[release.\xC3\xA9t\xC3\xA9]\r\nk=\xE2\x82\xAC\r\n",
       {named("release.\xC3\xA9t\xC3\xA9", {{"k", "\xE2\x82\xAC"}})}},
      {"empty key", "[a]\r\n=v\r\n", {named("a", {{"", "v"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto sections = parse(c.text);
    // Stops the whole test at the first text that is refused, because the comparison below
    // dereferences the result.
    ASSERT_TRUE(sections.has_value());
    EXPECT_EQ(*sections, c.sections);
  }
}

// An escaped character does not do its structural job, so `[a\]` has no closing bracket and `k\=v`
// has no separator. A `\x` escape needs four hex digits that name a character, which a surrogate
// such as d800 does not.
TEST(IniRead, RejectsMalformedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not UTF-8", "[a]\r\nk=\xFF\r\n"},
      {"truncated UTF-8", "[a]\r\nk=\xC3"},
      {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF[a]\r\n"},
      {"header without ]", "[a\r\nk=v\r\n"},
      {"header with an escaped ] only", "[a\\]\r\n"},
      {"text after a header", "[a]b]\r\nk=v\r\n"},
      {"line without a separator", "[a]\r\nkv\r\n"},
      {"escaped separator only", "[a]\r\nk\\=v\r\n"},
      {"unclosed double quote", "[a]\r\nk=\"v\r\n"},
      {"unclosed single quote", "[a]\r\nk='v\r\n"},
      {"quote closed on the next line", "[a]\r\nk=\"v\r\n\"\r\n"},
      {"backslash at the end of a line", "[a]\r\nk=v\\\r\n"},
      {"backslash at the end of the file", "[a]\r\nk=v\\"},
      {"short hex escape", "[a]\r\nk=\\x41\r\n"},
      {"hex escape with a non-digit", "[a]\r\nk=\\x00g1\r\n"},
      {"hex escape of a surrogate", "[a]\r\nk=\\xd800\r\n"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(parse(text).has_value());
  }
}

// `parse` keeps both entries; it is the lookup by `get` that settles on the first, and it gives
// `std::nullopt` for a key that is absent.
TEST(IniRead, FirstKeyWins) {
  auto sections = parse("[a]\r\nk=1\r\nk=2\r\n");
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 1u);
  EXPECT_EQ(sections->front().get("k"), "1");
  EXPECT_EQ(sections->front().get("m"), std::nullopt);
}

TEST(IniWrite, EscapesControlCharactersAndBackslashOnly) {
  // The length 9 is needed because the second character is NUL, where a plain C string would end.
  EXPECT_EQ(escape(std::string("\\\0\a\b\t\n\v\f\r", 9)), "\\\\\\0\\a\\b\\t\\n\\v\\f\\r");
  EXPECT_EQ(escape("\x01\x1b\x1f\x7f"), "\\x0001\\x001b\\x001f\\x007f");
  // Separators, comment marks, brackets and quotes pass through unescaped, so a caller has to keep
  // them out of places where reading gives them a meaning.
  EXPECT_EQ(escape("a=b:c;d#e[f]g\"h'i \xC3\xA9"), "a=b:c;d#e[f]g\"h'i \xC3\xA9");
}

TEST(IniWrite, WritesCrLfLinesWithOneEmptyLineBetweenSections) {
  EXPECT_EQ(write({}), "");
  EXPECT_EQ(write({named("a", {{"k", "v"}})}), "[a]\r\nk=v\r\n");
  // `write` adds no quotes of its own: the ones around the value are part of the string passed in,
  // and only the backslash between them is doubled.
  EXPECT_EQ(write({named("a", {{"k", "v"}}), named("b\n", {{"k\t", "\"x\\y\""}})}),
            "[a]\r\nk=v\r\n\r\n[b\\n]\r\nk\\t=\"x\\\\y\"\r\n");
}

TEST(IniWrite, ReadsBackWhatItWrites) {
  // Every character from 0x01 to 0x7F but VT and FF (written as \v and \f, read as the letters)
  // and the one character that ends each piece: "]" in names, "=" and ":" in keys, the quote in
  // quoted values.
  std::string all;
  for (int c = 1; c < 0x80; ++c) {
    if (c != '\v' && c != '\f') all += static_cast<char>(c);
  }
  // Puts a NUL at both ends of the remaining characters. The explicit length 1 matters, as `"\0"`
  // taken as a C string would be empty.
  auto without = [&](std::string_view stops) {
    std::string text = all;
    std::erase_if(text, [&](char c) { return stops.find(c) != std::string_view::npos; });
    return std::string("\0", 1) + text + std::string("\0", 1);
  };
  const std::vector<Section> sections = {
      named(without("]"), {{without("=:"), "\"" + without("\"") + "\""}}),
      named("\xE2\x82\xAC", {{"k", "'quoted'"}, {"m", "\"\""}, {"n", "\"a\"b"}}),
  };
  auto read = parse(write(sections));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  // The value went in with quotes around it and comes back without them, while the name and key
  // return unchanged.
  EXPECT_EQ((*read)[0], named(without("]"), {{without("=:"), without("\"")}}));
  // Text after the closing quote is joined to the value, so `"a"b` reads as ab.
  EXPECT_EQ((*read)[1], named("\xE2\x82\xAC", {{"k", "quoted"}, {"m", ""}, {"n", "ab"}}));
  EXPECT_EQ(parse(write({named("a", {{"k", "\"\v\f\""}})}))->front().get("k"), "vf");
}

}  // namespace
}  // namespace velmora::logic::config::ini
