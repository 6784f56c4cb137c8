#pragma once

// Pieces of a large entry taken from the old archive: where both releases' packages have piece
// indexes, a piece of a changed entry whose hash the old index holds is copied from the old
// archive (after its bytes there were hashed again) instead of fetched. Nothing of either index is
// trusted beyond this: each must be bound to its package (size and the hash of its bytes from the
// central directory on) and agree with its central directory, and the rebuilt package is checked
// as any delta's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/delta_plan.h"
#include "fetch/piece_index.h"

namespace velmora::logic {

/// A package as the delta sees it: its size, its central directory and what follows it, and its
/// entries.
struct PiecedPackage {
  std::uint64_t size = 0;
  std::uint64_t directory_offset = 0;
  std::span<const std::uint8_t> tail;  // from the central directory to the end
  const std::vector<zip::Entry>* entries = nullptr;
};

/// Whether `index` is the index of `package`: bound to it and every entry where its central
/// directory has it (method Deflate, sizes and CRC-32, data after the local header and before the
/// directory). Fails with the reason.
delta_plan::Outcome<void> check_piece_index(const PieceIndex& index, const PiecedPackage& package);

/// The index in `text` when it reads and is the index of `archive` (`check_piece_index`); else
/// nothing, and `why` tells what was wrong, `name` naming the index.
std::optional<PieceIndex> piece_index_of(std::string_view text,
                                         const delta_plan::LocalArchive& archive,
                                         const std::string& name, std::string& why);

/// The index beside the archive at `path` (`path` + ".pieces"), when it is there, reads and is
/// that archive's (`check_piece_index`); `why` tells what was wrong with one that is there.
std::optional<PieceIndex> read_piece_index(const std::filesystem::path& path,
                                           const delta_plan::LocalArchive& archive,
                                           std::string& why);

/// `runs` of the new package with the pieces of its fetched runs that `old_index` holds, and that
/// `old` holds as that index says (hashed again), turned into copies from `old`; copies shorter
/// than `merge_gap` between two fetched runs stay fetched. Both indexes must have passed
/// `check_piece_index`. Fails only when the old archive cannot be read.
delta_plan::Outcome<std::vector<delta_plan::Run>> reuse_pieces(
    const std::vector<delta_plan::Run>& runs, const PieceIndex& next, const PieceIndex& old_index,
    const platform::File& old, std::uint64_t merge_gap, std::uint64_t* reused);

}  // namespace velmora::logic
