// What add tells the studio that a player of the release before downloads: the pieces of a changed
// pack that the old package holds are counted as taken from it, the rest as fetched. The figures
// are checked against the two piece indexes, read here on their own.

#include <cstdint>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "publish/publish_feed.h"

namespace velmora::publish_test {
namespace {

// A pack of 4 MiB of mixed resources from a seed: runs of words (text, meshes) and of random
// bytes (textures, audio).
std::string pack() {
  std::mt19937 random(7);
  std::string data;
  while (data.size() < (std::size_t{4} << 20)) {
    const std::size_t run = 2000 + random() % 40000;
    if (random() % 3 == 0) {
      for (std::size_t i = 0; i < run; ++i) data += static_cast<char>(random());
    } else {
      static const char* kWords[] = {"mesh ", "uv ", "0.25 ", "shader ", "node ", "-2 ", "ok "};
      for (std::size_t i = 0; i < run / 5; ++i) data += kWords[random() % 7];
    }
  }
  return data;
}

struct Piece {
  std::uint64_t compressed = 0;
  std::string hash;
};

// The pieces of the pack's entry in the index beside `package`, and the entry's compressed size:
// its "entry" line's fourth field, then one "piece COMPRESSED UNCOMPRESSED HASH" line each.
std::pair<std::vector<Piece>, std::uint64_t> pack_pieces(const fs::path& package) {
  std::istringstream text(read_bytes(package.string() + ".pieces"));
  std::vector<Piece> pieces;
  std::uint64_t entry = 0;
  for (std::string line; std::getline(text, line);) {
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    if (word == "entry") {
      std::uint64_t position = 0;
      std::uint64_t offset = 0;
      fields >> position >> offset >> entry;
    } else if (word == "piece") {
      Piece piece;
      std::uint64_t uncompressed = 0;
      fields >> piece.compressed >> uncompressed >> piece.hash;
      pieces.push_back(piece);
    }
  }
  return {pieces, entry};
}

// After a change in place, an insertion and a removal in the pack, add says that a player of 1.0
// takes the pieces that 1.0's index holds from 1.0's package (all of them but copies too short
// to be worth a range of their own between two fetched ones) and fetches about the rest.
TEST_F(Studio, AddCountsThePiecesThatThePlayerOfTheReleaseBeforeHolds) {
  const std::string data = pack();
  std::mt19937 random(3);
  std::string executable(256 << 10, '\0');  // unchanged, below the pieces' size: copied whole
  for (char& byte : executable) byte = static_cast<char>(random());
  write_bytes(client() / "velmora.x86_64", executable);
  write_bytes(client() / "data" / "velmora.pck", data);
  added("1.0", "2026-12-01T10:00:00Z");
  std::set<std::string> held;
  for (const Piece& piece : pack_pieces(package("1.0")).first) held.insert(piece.hash);
  ASSERT_GT(held.size(), 20u);

  struct Change {
    const char* name;
    std::string pack;
  };
  std::string in_place = data;
  for (std::size_t i = 0; i < 2000; ++i) in_place[(std::size_t{5} << 19) + i] ^= 0x33;
  std::string inserted = data;
  inserted.insert(std::size_t{1} << 20, 30000, 'n');
  std::string removed = data;
  removed.erase(std::size_t{3} << 20, 9000);
  const std::regex line(
      "a player with 1\\.0 downloads (\\d+) of (\\d+) bytes \\([0-9.]+%\\) in \\d+ requests, \\d+ "
      "round trips one after another, (\\d+) bytes of pieces of changed files taken from 1\\.0's "
      "package\n");
  const std::uint64_t kLeastRange = 64 << 10;       // the delta's least copy between fetched runs
  const std::uint64_t kEnd = 22 + 65535 + 20 + 56;  // the end fetched first: the longest end record
  // Each change is published as 2.0 on a copy of the feed that holds 1.0 alone.
  const fs::path first = root() / "feed-1.0";
  fs::copy(feed(), first, fs::copy_options::recursive);
  for (const Change& change :
       {Change{"in place", in_place}, Change{"inserted", inserted}, Change{"removed", removed}}) {
    fs::remove_all(feed());
    fs::copy(first, feed(), fs::copy_options::recursive);
    write_bytes(client() / "data" / "velmora.pck", change.pack);
    const std::string tag = "2.0";
    auto r = add(tag, "2026-12-02T10:00:00Z");
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(r.out, said, line)) << change.name << ": " << r.out;
    const std::uint64_t fetched = std::stoull(said[1]);
    const std::uint64_t size = std::stoull(said[2]);
    const std::uint64_t taken = std::stoull(said[3]);
    EXPECT_EQ(size, fs::file_size(package(tag))) << change.name;

    const auto [pieces, entry] = pack_pieces(package(tag));
    std::uint64_t reusable = 0;
    std::uint64_t fresh = 0;
    std::size_t fresh_pieces = 0;
    for (const Piece& piece : pieces) {
      if (held.contains(piece.hash)) {
        reusable += piece.compressed;
      } else {
        fresh += piece.compressed;
        ++fresh_pieces;
      }
    }
    ASSERT_GE(fresh_pieces, 1u) << change.name;
    EXPECT_LE(taken, reusable) << change.name;
    EXPECT_GE(taken + kLeastRange * (fresh_pieces + 1), reusable) << change.name;
    // Fetched: the new pieces, the short copies fetched with them, the directory, the headers
    // and the index; of the executable, which 1.0's package holds as it is, only what lies in
    // the end of the package fetched first.
    EXPECT_GE(fetched, fresh) << change.name;
    EXPECT_LE(fetched, fresh + (reusable - taken) + (size - entry - executable.size()) + kEnd +
                           fs::file_size(package(tag).string() + ".pieces"))
        << change.name;
  }
}

}  // namespace
}  // namespace velmora::publish_test
