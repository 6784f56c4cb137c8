/*
 * Decides which pieces of a new package can be copied from the old archive and rewrites the
 * download plan accordingly. An index is first parsed, then tied to its package by
 * `check_piece_index`; `read_piece_index` does both for the file beside an archive. `reuse_pieces`
 * takes two indexes so checked, matches their pieces by hash and splits the fetched runs around
 * the matches. In a run, a set `from` means a copy from that offset of the old archive, an empty
 * one a fetch.
 */
#include "fetch/piece_reuse.h"

#include <algorithm>
#include <map>
#include <utility>

namespace velmora::logic {

using delta_plan::failed;
using delta_plan::Outcome;
using delta_plan::Run;

Outcome<void> check_piece_index(const PieceIndex& index, const PiecedPackage& package) {
  // Both must match: equal sizes alone would let through the index of another release that happens
  // to be as long.
  if (index.package_size != package.size || index.tail_hash != piece_hash(package.tail)) {
    return failed("the piece index is another package's");
  }
  for (const PiecedEntry& entry : index.entries) {
    // Comes before the lookup below, which indexes the vector unchecked.
    if (entry.position >= package.entries->size()) {
      return failed("the piece index names an entry that the package does not have");
    }
    const zip::Entry& listed = (*package.entries)[entry.position];
    // Method 8 is Deflate. The order of the last two tests matters: the offset is known not to lie
    // past the directory before it is subtracted. With the directory at 1000 and data at 900, a
    // length of 100 passes and 101 is refused.
    if (listed.method != 8 || listed.compressed != entry.compressed ||
        listed.uncompressed != entry.uncompressed || listed.crc != entry.crc ||
        entry.offset <= listed.local_offset || entry.offset > package.directory_offset ||
        entry.compressed > package.directory_offset - entry.offset) {
      return failed("the piece index disagrees with the central directory on " + listed.name);
    }
  }
  return {};
}

namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto file = platform::File::open_read(path, platform::FinalLink::NotFollowed);
  if (!file) return std::nullopt;
  auto size = file->size();
  // The size is tested before reading, so an oversized file is never loaded.
  if (!size || *size > kLargestPieceIndex) return std::nullopt;
  auto bytes = delta_plan::read_exact(*file, 0, *size);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<PieceIndex> piece_index_of(std::string_view text,
                                         const delta_plan::LocalArchive& archive,
                                         const std::string& name, std::string& why) {
  auto index = parse_piece_index(text);
  if (!index) {
    why = "the " + index.error() + " (" + name + ")";
    return std::nullopt;
  }
  auto size = archive.file.size();
  // A file shorter than the directory's offset would make the subtraction below wrap. Here and on
  // a failed read `why` is left as it was.
  if (!size || *size < archive.directory.offset) return std::nullopt;
  auto tail = delta_plan::read_exact(archive.file, archive.directory.offset,
                                     *size - archive.directory.offset);
  if (!tail) return std::nullopt;
  if (auto checked = check_piece_index(*index, {.size = *size,
                                                .directory_offset = archive.directory.offset,
                                                .tail = *tail,
                                                .entries = &archive.entries});
      !checked) {
    why = name + ": " + checked.error();
    return std::nullopt;
  }
  return std::move(*index);
}

std::optional<PieceIndex> read_piece_index(const std::filesystem::path& path,
                                           const delta_plan::LocalArchive& archive,
                                           std::string& why) {
  auto text = read_small_file(path.string() + std::string(kPieceIndexSuffix));
  if (!text) return std::nullopt;
  return piece_index_of(*text, archive, path.filename().string(), why);
}

// Expects `runs` in ascending order of offset, and `*reused` to include the lengths of their
// copies already.
Outcome<std::vector<Run>> reuse_pieces(const std::vector<Run>& runs, const PieceIndex& next,
                                       const PieceIndex& old_index, const platform::File& old,
                                       std::uint64_t merge_gap, std::uint64_t* reused) {
  // Where each piece of the old archive lies, by its hash.
  std::map<PieceHash, std::pair<std::uint64_t, std::uint64_t>> held;
  for (const PiecedEntry& entry : old_index.entries) {
    std::uint64_t at = entry.offset;
    for (const Piece& piece : entry.pieces) {
      // `emplace` keeps the first place of a hash that occurs twice. Places add up from the
      // entry's offset: pieces of 100 and 200 in an entry at 1000 lie at 1000 and 1100.
      held.emplace(piece.hash, std::make_pair(at, piece.compressed));
      at += piece.compressed;
    }
  }
  // The pieces of the new package that the old archive may hold, in the order of their offsets.
  struct Found {
    // `offset` is the place in the new package, `from` the place in the old archive.
    Run run;
    PieceHash hash;
  };
  std::vector<Found> found;
  for (const PiecedEntry& entry : next.entries) {
    std::uint64_t at = entry.offset;
    for (const Piece& piece : entry.pieces) {
      if (auto it = held.find(piece.hash);
          it != held.end() && it->second.second == piece.compressed) {
        found.push_back(
            {.run = {.offset = at, .length = piece.compressed, .from = it->second.first},
             .hash = piece.hash});
      }
      at += piece.compressed;
    }
  }
  // Entries come in central directory order, which need not be the order of their data, while the
  // walk below passes over the pieces only once.
  std::ranges::sort(found, {}, [](const Found& f) { return f.run.offset; });

  std::vector<Run> result;
  // Drops empty runs and joins neighbours. Two copies join only if they also touch in the old
  // archive: 100 bytes from 500 join a copy from 600, not one from 700.
  const auto push = [&result](Run run) {
    if (run.length == 0) return;
    if (!result.empty()) {
      Run& last = result.back();
      const bool both_fetched = !last.from && !run.from;
      const bool contiguous_copy = last.from && run.from && *last.from + last.length == *run.from;
      if (last.offset + last.length == run.offset && (both_fetched || contiguous_copy)) {
        last.length += run.length;
        return;
      }
    }
    result.push_back(run);
  };
  // Not reset between runs. Pieces that lie in a copied run are passed over later, because they
  // begin before `at`.
  auto piece = found.begin();
  for (const Run& run : runs) {
    if (run.from) {
      push(run);
      continue;
    }
    std::uint64_t at = run.offset;
    const std::uint64_t end = run.offset + run.length;
    for (; piece != found.end() && piece->run.offset < end; ++piece) {
      const Run& copy = piece->run;
      // Only pieces wholly inside what remains of the run are used.
      if (copy.offset < at || copy.length > end - copy.offset) continue;
      // The old archive must hold the piece as its index says.
      auto bytes = delta_plan::read_exact(old, *copy.from, copy.length);
      if (!bytes) return failed(std::move(bytes.error()));
      // A mismatch is no failure: the piece stays part of the fetched stretch, since `at` does not
      // move.
      if (piece_hash(*bytes) != piece->hash) continue;
      // For a fetched run from 0 to 1000 and a piece of 200 at 300, this pushes a fetch of 0 to
      // 300, then the copy, and goes on at 500.
      push({.offset = at, .length = copy.offset - at, .from = std::nullopt});
      push(copy);
      at = copy.offset + copy.length;
    }
    push({.offset = at, .length = end - at, .from = std::nullopt});
  }
  // Short copies between fetched runs are fetched with them: another request costs more.
  std::vector<Run> merged;
  for (std::size_t i = 0; i < result.size(); ++i) {
    Run run = result[i];
    // Looks at the neighbours in `result`, not `merged`, so a copy already turned into a fetch
    // does not affect the next decision. With a gap of 100, a fetch of 1000, a copy of 50 and a
    // fetch of 2000 become one fetch of 3050.
    const bool between =
        i > 0 && i + 1 < result.size() && !result[i - 1].from && !result[i + 1].from;
    if (run.from && between && run.length < merge_gap) run.from.reset();
    if (!merged.empty() && !merged.back().from && !run.from &&
        merged.back().offset + merged.back().length == run.offset) {
      merged.back().length += run.length;
    } else {
      merged.push_back(run);
    }
  }
  // Counted after merging, so short copies given up above do not count. If the caller had counted
  // 500 and the copies now total 700, `*reused` rises by 200.
  for (const Run& run : merged) {
    if (run.from) *reused += run.length;
  }
  // Copies of whole entries were counted by the caller already.
  for (const Run& run : runs) {
    if (run.from) *reused -= run.length;
  }
  return merged;
}

}  // namespace velmora::logic
