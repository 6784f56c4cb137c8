// The piece index's text: written and read back, and every text off its grammar refused.

#include "fetch/piece_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::logic {
namespace {

// Builds an index of two entries that differ only in their position. The hashes are computed here,
// so the tests need no hash literals.
PieceIndex sample() {
  PieceIndex index;
  index.package_size = 123456;
  index.tail_hash = piece_hash(std::vector<std::uint8_t>{1, 2, 3});
  // The lengths have to add up for the text to be accepted: the pieces' 100 + 200 compressed bytes
  // and the trailer's 2 make 302, and 300 + 400 make 700.
  PiecedEntry entry{.position = 3,
                    .offset = 77,
                    .compressed = 302,
                    .uncompressed = 700,
                    .crc = 0x0a0b0c0d,
                    .pieces = {},
                    .trailer = 2};
  entry.pieces.push_back({.compressed = 100, .uncompressed = 300, .hash = piece_hash({})});
  entry.pieces.push_back(
      {.compressed = 200, .uncompressed = 400, .hash = piece_hash(std::vector<std::uint8_t>{9})});
  index.entries.push_back(entry);
  // push_back stored a copy, so the first entry keeps position 3. Positions have to rise from
  // entry to entry, here 3 and then 10.
  entry.position = 10;
  index.entries.push_back(entry);
  return index;
}

TEST(PieceIndex, ReadsBackWhatItWrites) {
  const PieceIndex index = sample();
  const std::string text = piece_index_text(index);
  EXPECT_TRUE(text.starts_with("velmora-pieces 1\npackage 123456 "));
  // Pins the field order: after the CRC-32 come the piece count and then the trailer, both 2 here.
  EXPECT_NE(text.find("\nentry 3 77 302 700 0a0b0c0d 2 2\npiece 100 300 "), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nend\n"));
  auto read = parse_piece_index(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, index);
}

struct Damage {
  const char* name;
  std::string from;  // replaced once in the sample's text
  std::string to;
};

// Each damage refuses the whole text: nothing of a wrong index is taken.
TEST(PieceIndex, RefusesEveryTextOffItsGrammar) {
  const std::string text = piece_index_text(sample());
  // Skips the 14 characters of "piece 100 300 " and takes the 64 hex digits of the first piece's
  // hash.
  const std::string hash = text.substr(text.find("piece 100 300 ") + 14, 64);
  // A changed length breaks a sum: 101 + 200 + 2 is 303 against the entry's 302, and 301 + 400 is
  // 701 against 700. Both entries write the same lengths, so these hit the first one; the
  // out-of-order case gives the second entry position 3 again.
  const std::vector<Damage> damages = {
      {"another version", "velmora-pieces 1", "velmora-pieces 2"},
      {"no end", "end\n", ""},
      {"after the end", "end\n", "end\nend\n"},
      {"CR LF", "end\n", "end\r\n"},
      {"no last LF", "end\n", "end"},
      {"leading zero", "entry 3 77 302", "entry 3 77 0302"},
      {"two spaces", "entry 3 77 302", "entry 3 77  302"},
      {"a sign", "entry 3 77 302", "entry 3 77 +302"},
      {"upper-case hex", hash, std::string(64, 'A')},
      {"short hash", hash, hash.substr(1)},
      {"pieces longer than the entry", "piece 100 300", "piece 101 300"},
      {"uncompressed lengths that differ", "piece 100 300", "piece 100 301"},
      {"a piece of nothing", "piece 100 300", "piece 0 300"},
      {"a piece count that overflows", "entry 3 77 302 700 0a0b0c0d 2 2",
       "entry 3 77 302 700 0a0b0c0d 18446744073709551615 2"},
      {"a count past 2^64", "entry 3 77 302 700 0a0b0c0d 2 2",
       "entry 3 77 302 700 0a0b0c0d 18446744073709551616 2"},
      {"one piece too few", "entry 3 77 302 700 0a0b0c0d 2 2", "entry 3 77 302 700 0a0b0c0d 1 2"},
      {"lengths that overflow", "piece 100 300", "piece 18446744073709551615 300"},
      {"entries out of order", "entry 10 ", "entry 3 "},
      {"a field too many", "piece 100 300 " + hash, "piece 100 300 " + hash + " 1"},
      {"no package line", "package 123456", "packages 123456"},
      {"a CRC-32 too short", "0a0b0c0d 2 2", "a0b0c0d 2 2"},
  };
  for (const Damage& damage : damages) {
    std::string damaged = text;
    const std::size_t at = damaged.find(damage.from);
    // replace() throws at npos, so a damage whose text is no longer in the sample stops here with
    // its name.
    ASSERT_NE(at, std::string::npos) << damage.name;
    damaged.replace(at, damage.from.size(), damage.to);
    EXPECT_FALSE(parse_piece_index(damaged).has_value()) << damage.name;
  }
  EXPECT_FALSE(parse_piece_index(std::string(kLargestPieceIndex + 1, 'x')).has_value());
  EXPECT_FALSE(parse_piece_index("").has_value());
}

}  // namespace
}  // namespace velmora::logic
