/*
 * Checks how text is quoted, rendered for debugging, decoded from UTF-8 and turned into paths. The
 * cases pair well-formed input with malformed bytes, which become U+FFFD instead of causing a
 * failure. Decoding, lossy conversion and paths are held to the same replacement rule.
 */
#include <gtest/gtest.h>

#include "support/debug.h"
#include "support/quote.h"
#include "support/utf8.h"

namespace velmora::support {
namespace {

TEST(Quoted, DoublesBackslashesAndEscapesQuotes) {
  EXPECT_EQ(quoted(R"(C:\Users\a "b"\x)"), R"("C:\\Users\\a \"b\"\\x")");
  EXPECT_EQ(quoted(""), R"("")");
  EXPECT_EQ(quoted("/home/ü/ß"), "\"/home/ü/ß\"");
}

TEST(Debug, RendersOneLineAndPretty) {
  Debug d =
      Debug::tuple("Launch", {Debug::text(R"(C:\v.exe)"),
                              Debug::record("Os", {{"code", Debug::raw("2")},
                                                   {"kind", Debug::raw("NotFound")},
                                                   {"message", Debug::text("No such file")}})});
  EXPECT_EQ(d.one_line(),
            R"(Launch("C:\\v.exe", Os { code: 2, kind: NotFound, message: "No such file" }))");
  // The pretty form indents four spaces per level and puts a comma after every item, the last
  // included; the one-line form has no trailing comma.
  EXPECT_EQ(d.pretty(),
            "Launch(\n"
            "    \"C:\\\\v.exe\",\n"
            "    Os {\n"
            "        code: 2,\n"
            "        kind: NotFound,\n"
            "        message: \"No such file\",\n"
            "    },\n"
            ")");
  // A tuple without items is its bare name, with no parentheses.
  EXPECT_EQ(Debug::tuple("EmptyVersionList").one_line(), "EmptyVersionList");
}

TEST(Utf8, ValidatesAndReplaces) {
  EXPECT_TRUE(is_valid_utf8("plain ü € 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  // The literal is split because `\xFFb` would be read as a single hex escape.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8, ReadsCodePointsAndWritesThemBack) {
  EXPECT_EQ(code_points("a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00FC\u20AC\U0001F600");
  // ED cannot be followed by A0, so none of the three bytes joins another and each gives its own
  // U+FFFD.
  EXPECT_EQ(code_points("\xED\xA0\x80!"), U"\uFFFD\uFFFD\uFFFD!");
  for (const char* text :
       {"plain \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", "a\xFF\xC3", "\xC0\xAF"}) {
    std::string written;
    for (const char32_t code : code_points(text)) append_utf8(written, code);
    // Malformed input does not come back as it was: "a\xFF\xC3" returns as "a" and two U+FFFD,
    // just as `lossy_utf8` gives it.
    EXPECT_EQ(written, lossy_utf8(text)) << text;
  }
}

}  // namespace
}  // namespace velmora::support

#include "support/path_text.h"

namespace velmora::support {
namespace {

TEST(PathText, Utf8RoundTripsThroughPaths) {
  const std::string name = "Spiele ü/日本/pack.zip";
  EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
  EXPECT_EQ(path_from_utf8(name).filename(), path_from_utf8("pack.zip"));
  EXPECT_EQ(path_to_utf8(path_from_utf8("bad\xFF")), "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmora::support
