/*
 * Checks wrap_to_width with a width callback that counts characters, so limits and expected
 * strings can be read off by eye. One test compares exact results for short texts; the other takes
 * a long message at three limits and checks that the lines fit and the visible characters survive
 * in order.
 */
#include "platform/text_wrap.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

// One unit a character (a UTF-8 sequence counts once).
int characters(std::string_view text) {
  int count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and they are
  // skipped: "é" is two bytes and counts 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

TEST(WrapToWidth, BreaksAtSpacesThenInsideWordsThatDoNotFit) {
  struct Case {
    const char* text;
    int limit;
    const char* wrapped;
  };
  // In the path case the long word starts its own line and is cut every 6 characters; its rest
  // "me" stays alone because "me here" would be 7.
  for (const Case& c : {
           Case{"fits as it is", 13, "fits as it is"},
           Case{"one two three four", 9, "one two\nthree\nfour"},
           Case{"kept\nbreaks stay", 20, "kept\nbreaks stay"},
           Case{"a /very/long/path/name here", 6, "a\n/very/\nlong/p\nath/na\nme\nhere"},
           Case{"ééééé", 2, "éé\néé\né"},
           Case{"x", 0, "x"},
           Case{"", 5, ""},
       }) {
    EXPECT_EQ(wrap_to_width(c.text, c.limit, characters), c.wrapped) << c.text;
  }
}

TEST(WrapToWidth, NoLineWiderThanTheLimitAndNoTextLost) {
  const std::string text =
      "Failed to unzip to client folder:\nPermission denied (os error 13)\nThe updater may not "
      "change `/home/player/.local/share/godot/app_userdata/Velmora/client/data/version.txt`: "
      "make sure that your account may change the game's folder.";
  for (int limit : {10, 37, 80}) {
    const std::string wrapped = wrap_to_width(text, limit, characters);
    std::string kept;
    std::size_t at = 0;
    // The <= lets the text after the last newline be measured too, even when it is empty; at then
    // becomes size + 1 and the loop ends.
    while (at <= wrapped.size()) {
      std::size_t end = wrapped.find('\n', at);
      if (end == std::string::npos) end = wrapped.size();
      EXPECT_LE(characters(std::string_view(wrapped).substr(at, end - at)), limit) << wrapped;
      at = end + 1;
    }
    // Wrapping may turn a space into a newline or add one inside a word, so both are left out on
    // each side of the comparison.
    for (char c : wrapped) {
      if (c != '\n' && c != ' ') kept += c;
    }
    std::string original;
    for (char c : text) {
      if (c != '\n' && c != ' ') original += c;
    }
    EXPECT_EQ(kept, original);
  }
}

}  // namespace
}  // namespace velmora::platform
