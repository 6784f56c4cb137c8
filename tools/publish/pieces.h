#pragma once

// Large entries written to be patched: Deflate with a full flush at content-defined boundaries
// of the uncompressed data, so that a change costs the player only the pieces around it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "fetch/piece_index.h"

namespace velmora::publish {

/// Files at least this large are written in pieces.
inline constexpr std::uint64_t kPiecedAtLeast = std::uint64_t{1} << 20;

/// Where pieces end: a gear hash over the last 64 bytes of uncompressed data, cut where its top 16
/// bits are zero once a piece holds kLeastPiece bytes, and at kMostPiece bytes at the latest, so
/// that pieces average some 80 KiB. Smaller pieces would reuse more of a changed pack but make the
/// package larger (each flush ends a block and forgets the dictionary: about 1 % at this size) and
/// the index longer; kMostPiece bounds what one change costs in data without a boundary.
inline constexpr std::size_t kLeastPiece = std::size_t{16} << 10;
inline constexpr std::size_t kMostPiece = std::size_t{256} << 10;
inline constexpr unsigned kBoundaryBits = 16;

/// The Deflate level of every entry.
inline constexpr int kLevel = 9;

/// The compressed data of `file` written to `out`: each piece raw Deflate compressed on its own
/// and ended by a full flush (its bytes depend on its data alone), then the final empty block.
/// The same data always gives the same bytes (with the same zlib). The entry's position is left 0.
std::expected<logic::PiecedEntry, std::string> deflate_in_pieces(const std::filesystem::path& file,
                                                                 const std::filesystem::path& out);

/// The lengths of the pieces that `data` is cut into (for tests and the benchmark).
std::vector<std::size_t> piece_lengths(const std::vector<std::uint8_t>& data);

}  // namespace velmora::publish
