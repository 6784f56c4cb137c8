// velmora-publish add writes a client's large files in pieces: plain Deflate that any unzip
// reads, each piece compressed on its own, and an index of them beside the package that lets a
// changed release share the pieces of an unchanged region with the release before.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fetch/piece_index.h"
#include "test_support/files.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "zip/zip_layout.h"

namespace velmora::publish_pieces {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A pack of 3 MiB of mixed resources: runs of words (text, meshes) and of random bytes (audio,
// textures), from a seed.
std::string pack() {
  std::mt19937 random(41);
  std::string data;
  while (data.size() < (std::size_t{3} << 20)) {
    const std::size_t run = 2000 + random() % 30000;
    if (random() % 3 == 0) {
      for (std::size_t i = 0; i < run; ++i) data += static_cast<char>(random());
    } else {
      static const char* kWords[] = {"vertex ", "normal ", "0.125 ", "texture ", "light ", "-1 "};
      for (std::size_t i = 0; i < run / 7; ++i) data += kWords[random() % 6];
    }
  }
  return data;
}

struct Published {
  Bytes package;
  logic::PieceIndex index;
};

class PublishPieces : public ::testing::Test {
 protected:
  fs::path client() const { return dir_.path() / "client"; }
  fs::path feed() const { return dir_.path() / "feed"; }
  fs::path package(const std::string& tag) const {
    return feed() / "packages" / tag / "velmora-linux.zip";
  }

  // Publishes `pack` beside a small executable as `tag` and reads back its package and index.
  Published publish(const std::string& tag, const std::string& data) {
    fs::create_directories(client());
    test_support::write_bytes(client() / "velmora.x86_64", "#!/bin/sh\n");
    test_support::write_bytes(client() / "velmora.pck", data);
    auto r = test_support::run({VELMORA_PUBLISH_EXE, "add", feed().string(), "--tag", tag,
                                "--created-at", "2026-12-0" + std::to_string(++day_) + "T10:00:00Z",
                                "--client", client().string(), "--key", VELMORA_TEST_RELEASE_KEY});
    EXPECT_EQ(r.status, 0) << r.err;
    said_ = r.out;
    const std::string bytes = test_support::read_bytes(package(tag));
    Published published{.package = Bytes(bytes.begin(), bytes.end()), .index = {}};
    auto index =
        logic::parse_piece_index(test_support::read_bytes(package(tag).string() + ".pieces"));
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error());
    if (index) published.index = *index;
    return published;
  }

  test_support::TempDir dir_;
  int day_ = 0;
  std::string said_;  // by the last add
};

// `bytes` inflated as raw Deflate from an empty dictionary; none when it is not whole.
std::optional<std::string> inflate_alone(std::span<const std::uint8_t> bytes, std::size_t size) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
  std::string out(size + 1, '\0');
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_SYNC_FLUSH);
  const bool whole = (status == Z_OK || status == Z_STREAM_END) && stream.avail_in == 0;
  out.resize(out.size() - stream.avail_out);
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// The index names the pack's entry; every piece lies where the lengths say, hashes to what the
// index says and inflates alone to its own part of the file; the package is bound by its size
// and the hash of its directory's bytes.
TEST_F(PublishPieces, EachPieceOfTheLargeFileStandsAlone) {
  const std::string data = pack();
  const Published first = publish("1.0", data);
  ASSERT_EQ(first.index.entries.size(), 1u);
  const logic::PiecedEntry& entry = first.index.entries[0];
  EXPECT_EQ(first.index.package_size, first.package.size());

  const auto directory = logic::zip::find_directory(first.package, 0, first.package.size());
  ASSERT_TRUE(directory);
  const auto tail = std::span<const std::uint8_t>(first.package).subspan(directory->offset);
  EXPECT_EQ(first.index.tail_hash, logic::piece_hash(tail));
  const auto entries = logic::zip::read_directory(
      tail.first(static_cast<std::size_t>(directory->size)), directory->entries);
  ASSERT_TRUE(entries);
  ASSERT_LT(entry.position, entries->size());
  const logic::zip::Entry& pck = (*entries)[entry.position];
  EXPECT_EQ(pck.name, "velmora.pck");
  EXPECT_EQ(pck.method, 8);
  EXPECT_EQ(pck.compressed, entry.compressed);
  EXPECT_EQ(pck.crc, ::crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                             static_cast<uInt>(data.size())));
  const auto header_size = logic::zip::local_header_size(
      std::span<const std::uint8_t>(first.package).subspan(pck.local_offset, 30));
  ASSERT_TRUE(header_size);

  std::uint64_t at = pck.local_offset + *header_size;
  EXPECT_EQ(entry.offset, at);
  std::uint64_t unpacked = 0;
  for (const logic::Piece& piece : entry.pieces) {
    const auto bytes = std::span<const std::uint8_t>(first.package).subspan(at, piece.compressed);
    EXPECT_EQ(logic::piece_hash(bytes), piece.hash);
    const auto inflated = inflate_alone(bytes, piece.uncompressed);
    ASSERT_TRUE(inflated);
    ASSERT_EQ(*inflated, data.substr(unpacked, piece.uncompressed)) << unpacked;
    EXPECT_GE(piece.uncompressed, 16u << 10);
    EXPECT_LE(piece.uncompressed, 256u << 10);
    at += piece.compressed;
    unpacked += piece.uncompressed;
  }
  EXPECT_EQ(unpacked, data.size());
  EXPECT_GT(entry.pieces.size(), 20u);

  // The same client gives the same bytes.
  const Published again = publish("1.1", data);
  EXPECT_EQ(again.package, first.package);
  EXPECT_EQ(again.index, first.index);
}

struct Change {
  const char* name;
  std::function<std::string(std::string)> apply;
};

// A change in place, an insertion or a removal in the middle leaves the pieces away from it as
// they were: the next release shares all but a few with the one before.
TEST_F(PublishPieces, AChangeLeavesThePiecesAwayFromItAsTheyWere) {
  const std::string data = pack();
  const Published first = publish("1.0", data);
  std::set<logic::PieceHash> old;
  for (const logic::Piece& piece : first.index.entries.at(0).pieces) old.insert(piece.hash);
  const std::vector<Change> changes = {
      {"in place",
       [](std::string d) {
         for (std::size_t i = 0; i < 300; ++i) d[(std::size_t{3} << 19) + i] ^= 0x5a;
         return d;
       }},
      {"inserted", [](std::string d) { return d.insert(std::size_t{1} << 20, 5000, 'x'); }},
      {"removed", [](std::string d) { return d.erase(std::size_t{2} << 20, 7000); }},
  };
  int tag = 1;
  for (const Change& change : changes) {
    const std::string changed = change.apply(data);
    const Published next = publish("2." + std::to_string(tag++), changed);
    std::uint64_t fresh = 0;
    std::size_t fresh_pieces = 0;
    for (const logic::Piece& piece : next.index.entries.at(0).pieces) {
      if (!old.contains(piece.hash)) {
        fresh += piece.compressed;
        ++fresh_pieces;
      }
    }
    EXPECT_GE(fresh_pieces, 1u) << change.name;
    EXPECT_LE(fresh_pieces, 3u) << change.name;
    EXPECT_LT(fresh, next.index.entries.at(0).compressed / 4) << change.name;
    // What a player of the release before would fetch counts the pieces it has.
    EXPECT_NE(said_.find(" bytes of pieces of changed files taken from "), std::string::npos)
        << said_;
  }
}

// A client without a file that large has no index, and publishing such a client again under a
// tag removes the index left from before.
TEST_F(PublishPieces, SmallFilesOnlyLeaveNoIndex) {
  publish("1.0", pack());
  ASSERT_TRUE(fs::exists(package("1.0").string() + ".pieces"));
  // 1.0 replaced as a studio may (it is no longer the newest, its listed time kept).
  publish("2.0", pack());
  test_support::write_bytes(client() / "velmora.pck", "small");
  auto r = test_support::run({VELMORA_PUBLISH_EXE, "add", feed().string(), "--tag", "1.0",
                              "--created-at", "2026-12-01T10:00:00Z", "--client", client().string(),
                              "--key", VELMORA_TEST_RELEASE_KEY, "--replace"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(package("1.0").string() + ".pieces"));
}

}  // namespace
}  // namespace velmora::publish_pieces
