#pragma once

// The piece index of a package: for each large Deflate entry that its publisher wrote in
// pieces (a full flush at content-defined boundaries, so that a piece's compressed bytes depend
// on its own data alone), the compressed and uncompressed length of every piece and a hash of its
// compressed bytes. It lies beside the package (".pieces") and is bound to it by the package's
// size and a hash of its bytes from the central directory to the end.
//
// The text is ASCII, each line ended by one LF, fields apart by one space, numbers in decimal
// without leading zeros, hashes in lower-case hex (BLAKE2b-256):
//
//   velmora-pieces 1
//   package SIZE TAIL_HASH
//   entry POSITION OFFSET COMPRESSED UNCOMPRESSED CRC32_HEX8 PIECES TRAILER  (by position)
//   piece COMPRESSED UNCOMPRESSED HASH                                  (PIECES lines)
//   end
//
// POSITION is the entry's place in the central directory (entries in ascending order), OFFSET
// where its compressed data begins in the package (after its local header); the
// pieces' compressed lengths and TRAILER (the bytes after the last piece: the final empty block)
// sum to COMPRESSED, their uncompressed lengths to UNCOMPRESSED. Nothing else is accepted.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::logic {

/// A hash of a piece's compressed bytes (BLAKE2b-256).
using PieceHash = std::array<std::uint8_t, 32>;

struct Piece {
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  PieceHash hash{};
  bool operator==(const Piece&) const = default;
};

struct PiecedEntry {
  std::uint64_t position = 0;  // in the central directory
  std::uint64_t offset = 0;    // of its compressed data in the package
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint32_t crc = 0;
  std::vector<Piece> pieces;
  std::uint64_t trailer = 0;
  bool operator==(const PiecedEntry&) const = default;
};

struct PieceIndex {
  std::uint64_t package_size = 0;
  PieceHash tail_hash{};  // of the package's bytes from its central directory to the end
  std::vector<PiecedEntry> entries;
  bool operator==(const PieceIndex&) const = default;
};

/// The index file beside a package, and beside an archive in the updates folder.
inline constexpr std::string_view kPieceIndexSuffix = ".pieces";

/// The largest index text read: a piece line is under 100 bytes, so this holds some 160,000
/// pieces (10 GiB of entries at pieces of 64 KiB).
inline constexpr std::size_t kLargestPieceIndex = std::size_t{16} << 20;

/// The hash of `bytes`.
PieceHash piece_hash(std::span<const std::uint8_t> bytes);

/// The index as text.
std::string piece_index_text(const PieceIndex& index);

/// Reads an index text by the grammar above, every count and sum checked (no more piece lines
/// than the text can hold, sums without overflow). Fails with the reason.
std::expected<PieceIndex, std::string> parse_piece_index(std::string_view text);

}  // namespace velmora::logic
