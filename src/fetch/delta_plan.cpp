/*
 * Works out which byte runs of a new package can be taken from an old archive on disk and which
 * must be fetched, and can add up what that would cost. Archives are read into entry lists,
 * entries alike on both sides become candidates, candidates whose local headers prove equal become
 * copies, and the space between copies becomes fetched runs. Candidates stay sorted by their
 * offset in the new package from the moment they are found; the grouping of headers and the
 * planning of runs both rely on that order. The estimate walks the whole path on two local
 * archives, reading the new one where a download would ask a server.
 */
#include "fetch/delta_plan.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <string_view>

#include "fetch/delta.h"
#include "fetch/piece_index.h"
#include "fetch/piece_reuse.h"
#include "transport/range.h"
#include "unpack/unzip.h"
#include "zip/central_directory.h"

namespace velmora::logic {

namespace delta_plan {

namespace {

// Little-endian, as zip fields are stored: bytes 34 12 give 0x1234. Nothing checks the bounds, so
// `at + 1` must lie inside `bytes`.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(get16(bytes, at)) |
         (static_cast<std::uint32_t>(get16(bytes, at + 2)) << 16);
}

// Whether the new entry's local header can be taken to be the old one without fetching it: the
// old local header repeats its own central directory record (version needed, flags, method, time,
// date, CRC-32, sizes, name), and the new record has those same values. Where a packer wrote
// something else into a local header (its extra field, say) the guess is wrong; with a signature
// the rebuilt package then fails its check, and without one the unpack's checks of names, sizes
// and CRC-32 still hold, so that a wrong guess costs at most the whole download.
bool header_rebuilt(std::span<const std::uint8_t> old_header, const zip::Entry& was,
                    const zip::Entry& entry) {
  // Zip64 puts 0xFFFFFFFF in a 32-bit size field when the real size does not fit, so a 5 GiB size
  // has to compare equal to that marker.
  const auto fits32 = [](std::uint64_t size) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFF));
  };
  const std::size_t name_size = get16(old_header, 26);
  // The fixed fields are read before the length is tested, so `old_header` must hold at least the
  // fixed part. The length test must stay ahead of the name comparison, which would otherwise read
  // past the end.
  const bool old_repeats_its_record =
      get16(old_header, 4) == was.version_needed && get16(old_header, 6) == was.flags &&
      get16(old_header, 8) == was.method && get16(old_header, 10) == was.mod_time &&
      get16(old_header, 12) == was.mod_date && get32(old_header, 14) == was.crc &&
      get32(old_header, 18) == fits32(was.compressed) &&
      get32(old_header, 22) == fits32(was.uncompressed) && name_size == was.name.size() &&
      old_header.size() >= zip::kLocalFixed + name_size &&
      std::equal(was.name.begin(), was.name.end(), old_header.begin() + zip::kLocalFixed);
  // Method, CRC-32 and sizes are not compared here: `find_candidates` has already dropped entries
  // that differ in them.
  return old_repeats_its_record && entry.version_needed == was.version_needed &&
         entry.flags == was.flags && entry.mod_time == was.mod_time &&
         entry.mod_date == was.mod_date && entry.name == was.name;
}

}  // namespace

std::unexpected<std::string> failed(std::string reason) {
  return std::unexpected(std::move(reason));
}

// The buffer is allocated before anything is read, so callers bound `length` first when it comes
// from an archive's own fields. A short read counts as failure; partial bytes are never returned.
Outcome<Bytes> read_exact(const platform::File& file, std::uint64_t offset, std::uint64_t length) {
  Bytes bytes(static_cast<std::size_t>(length));
  auto count = file.read_at(offset, bytes);
  if (!count) return failed("an archive cannot be read: " + count.error().message());
  if (*count < bytes.size()) return failed("an archive is shorter than its directory says");
  return bytes;
}

Outcome<LocalArchive> read_archive(const std::filesystem::path& path) {
  const std::string name = "`" + path.string() + "`";
  auto file = platform::File::open_read(path, platform::FinalLink::NotFollowed);
  if (!file) return failed(name + " cannot be opened: " + file.error().message());
  auto size = file->size();
  if (!size) return failed(name + " cannot be read: " + size.error().message());
  if (*size == 0) return failed(name + " is empty");
  // Read by the one rule that the unpack uses too: an archive that readers may take differently
  // is no base.
  auto read = read_central_directory(*file, *size);
  if (!read) {
    return failed(name + (read.error() == DirectoryFault::Ambiguous
                              ? " can be read as more than one archive"
                              : " has no readable end record or central directory"));
  }
  // The open file goes into the result, so later reads of headers and data use the same handle
  // that the directory was read through.
  return LocalArchive{std::move(*file), read->place, std::move(read->entries)};
}

// Adding the remainder test instead of `by - 1` beforehand cannot overflow for a large `count`. 9
// by 4 gives 3, 8 by 4 gives 2, 0 gives 0; `by` must not be 0.
std::uint64_t ceil_div(std::uint64_t count, std::uint64_t by) {
  return count / by + (count % by != 0 ? 1 : 0);
}

// A candidate that begins before `start` makes the subtraction wrap to a huge value, which the
// first test rejects. The room left is then compared by subtraction, so no sum can overflow.
bool same_header(const Candidate& candidate, std::span<const std::uint8_t> bytes,
                 std::uint64_t start) {
  const std::uint64_t at = candidate.offset - start;
  return at <= bytes.size() && bytes.size() - at >= candidate.header.size() &&
         std::equal(candidate.header.begin(), candidate.header.end(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Greedy, and the indexes are inclusive. With a gap of 4096, headers at 0-50, 1000-1050 and
// 9000-9050 give (0, 1) and (2, 2): 950 bytes lie between the first two, 7950 before the third.
std::vector<std::pair<std::size_t, std::size_t>> header_groups(
    const std::vector<Candidate>& candidates, std::uint64_t gap) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  const auto header_end = [&](std::size_t i) {
    return candidates[i].offset + candidates[i].header.size();
  };
  for (std::size_t first = 0; first < candidates.size();) {
    std::size_t last = first;
    // Needs candidates in ascending order that do not overlap; otherwise the distance to the next
    // header would wrap and end the group early.
    while (last + 1 < candidates.size() && candidates[last + 1].offset - header_end(last) < gap &&
           header_end(last + 1) - candidates[first].offset <= kLargestHeaderGroup) {
      ++last;
    }
    groups.emplace_back(first, last);
    first = last + 1;
  }
  return groups;
}

// An entry that does not match is skipped and will be fetched; a failed read or an impossible
// layout of the new package ends the whole plan.
Outcome<std::vector<Candidate>> find_candidates(const std::vector<zip::Entry>& entries,
                                                std::uint64_t end, const LocalArchive& old) {
  // Indexes are sorted rather than the entries, because `Candidate::index` must refer to the
  // central directory's own order.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].local_offset < entries[b].local_offset;
  });
  // `emplace` keeps the first of several old entries with one name. The keys are views into
  // `old.entries`, which must not change while the map is in use.
  std::map<std::string_view, std::size_t> by_name;
  for (std::size_t i = 0; i < old.entries.size(); ++i) by_name.emplace(old.entries[i].name, i);

  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const zip::Entry& entry = entries[order[i]];
    // An entry is taken to reach up to the next local header, or to the directory for the last
    // one, so any stray bytes between count towards its length.
    const std::uint64_t next = i + 1 < order.size() ? entries[order[i + 1]].local_offset : end;
    // Two entries at the same offset fail as well. Past this test the length computed below is
    // above 0.
    if (entry.local_offset >= next) {
      return failed("the package's entries overlap or lie beyond its central directory");
    }
    const auto found = by_name.find(entry.name);
    if (found == by_name.end()) continue;
    const zip::Entry& was = old.entries[found->second];
    // With the data descriptor flag, a record follows the data, so the entry is no longer just
    // header and data; the flag on either side rules it out.
    if (was.method != entry.method || was.crc != entry.crc || was.compressed != entry.compressed ||
        was.uncompressed != entry.uncompressed ||
        ((was.flags | entry.flags) & zip::kDataDescriptorFlag) != 0) {
      continue;
    }
    // Old entries must lie wholly before the old directory. Each subtraction comes after the
    // comparison that keeps it from wrapping, so keep these tests in order.
    const std::uint64_t old_end = old.directory.offset;
    if (was.local_offset > old_end || old_end - was.local_offset < zip::kLocalFixed) continue;
    // The header is read twice: the fixed part first, to learn how long the name and extra field
    // make it, then the whole once its length is known to fit.
    auto fixed = read_exact(old.file, was.local_offset, zip::kLocalFixed);
    if (!fixed) return failed(std::move(fixed.error()));
    const auto header = zip::local_header_size(*fixed);
    if (!header || old_end - was.local_offset < *header ||
        old_end - was.local_offset - *header < was.compressed) {
      continue;
    }
    // The new entry's local header must be as long as the old one: its data then fills the rest
    // up to the next entry.
    const std::uint64_t length = next - entry.local_offset;
    // An entry at 1000 with 90 compressed bytes and its neighbour at 1130 leaves 40 for the
    // header. An old header of 44 bytes, or padding after the data, breaks the equality and the
    // entry is fetched.
    if (length < entry.compressed || length - entry.compressed != *header) continue;
    auto header_bytes = read_exact(old.file, was.local_offset, *header);
    if (!header_bytes) return failed(std::move(header_bytes.error()));
    const bool rebuilt = header_rebuilt(*header_bytes, was, entry);
    candidates.push_back(Candidate{.offset = entry.local_offset,
                                   .old_offset = was.local_offset,
                                   .length = length,
                                   .old_index = found->second,
                                   .index = order[i],
                                   .header = std::move(*header_bytes),
                                   .name = entry.name,
                                   .rebuilt = rebuilt});
  }
  return candidates;
}

// If the end search covered 100 bytes of a 1000-byte package, a directory at 950 would give 900
// and one at 850 would give 850. A package smaller than the end search gives 0: all of it is held.
std::uint64_t held_end(std::uint64_t size, std::uint64_t directory) {
  return std::min(size - std::min(size, zip::kEndSearch), directory);
}

// A run of 40 bytes at 80 with `held` at 100 needs 20; one starting at 100 or later needs none.
// `from` is not looked at, so callers pass fetched runs.
std::uint64_t fetched_part(const Run& run, std::uint64_t held) {
  return run.offset >= held ? 0 : std::min(run.length, held - run.offset);
}

std::uint64_t link_gap(std::optional<double> bytes_per_second, std::chrono::nanoseconds round_trip,
                       std::uint64_t least) {
  if (!bytes_per_second) return least;
  const double seconds = std::chrono::duration<double>(round_trip).count();
  // The cap is applied while the value is still floating point, so a very fast link cannot produce
  // a number too large to convert.
  const double carried = std::min(*bytes_per_second * seconds / http::RangeReader::kMostAtOnce,
                                  static_cast<double>(kFetchPiece));
  // `least` is applied last and therefore wins even over the cap.
  return std::max(least, static_cast<std::uint64_t>(carried));
}

// `copies` must be sorted, must not overlap and must end by `end`; the runs then cover [0, end)
// without holes. One copy of 50 bytes at 100 with `end` 200 gives a fetch of 100, the copy, and a
// fetch of 50.
std::vector<Run> plan_runs(const std::vector<Candidate>& copies, std::uint64_t end,
                           std::uint64_t merge_gap) {
  std::vector<Run> runs;
  std::uint64_t at = 0;
  for (const Candidate& copy : copies) {
    if (copy.offset > at) runs.push_back(Run{at, copy.offset - at, std::nullopt});
    runs.push_back(Run{copy.offset, copy.length, copy.old_offset});
    at = copy.offset + copy.length;
  }
  if (end > at) runs.push_back(Run{at, end - at, std::nullopt});
  // The first and last runs are never turned into fetches, lacking a neighbour on one side. Two
  // short copies side by side both stay, since each has a copy next to it.
  for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
    if (runs[i].from && runs[i].length < merge_gap && !runs[i - 1].from && !runs[i + 1].from) {
      runs[i].from.reset();
    }
  }
  std::vector<Run> merged;
  for (const Run& run : runs) {
    if (!merged.empty()) {
      Run& last = merged.back();
      const bool both_fetched = !last.from && !run.from;
      // Copies join only when they are adjacent in the old archive too: 100 bytes from 500
      // followed by a run from 600 become one, while a run from 700 stays separate.
      const bool contiguous_copy = last.from && run.from && *last.from + last.length == *run.from;
      if (both_fetched || contiguous_copy) {
        last.length += run.length;
        continue;
      }
    }
    merged.push_back(run);
  }
  return merged;
}

}  // namespace delta_plan

using namespace delta_plan;

std::expected<DeltaFigures, std::string> estimate_delta(const std::filesystem::path& old_archive,
                                                        const std::filesystem::path& new_archive,
                                                        const DeltaOptions& options) {
  auto old = read_archive(old_archive);
  if (!old) return failed(std::move(old.error()));
  auto next = read_archive(new_archive);
  if (!next) return failed(std::move(next.error()));
  auto size = next->file.size();
  if (!size) return failed(size.error().message());
  auto candidates = find_candidates(next->entries, next->directory.offset, *old);
  if (!candidates) return failed(std::move(candidates.error()));

  DeltaFigures figures;
  figures.size = *size;
  // The end first, then the rest of the directory when the end does not hold it.
  const std::uint64_t end_start = *size - std::min(*size, zip::kEndSearch);
  const std::uint64_t ending = held_end(*size, next->directory.offset);
  figures.fetched = *size - ending;
  figures.requests = ending < end_start ? 2 : 1;
  figures.round_trips = figures.requests;
  // The headers that cannot be rebuilt are fetched in groups, several groups at once, unless the
  // end holds them; a header rebuilt wrongly would fail the rebuild (and the whole package be
  // downloaded).
  std::vector<std::uint8_t> matching(candidates->size(), 0);
  // `position[i]` is the index in `candidates` of `unknown[i]`; the two grow together so that a
  // match found in a group can be marked in `matching`.
  std::vector<Candidate> unknown;
  std::vector<std::size_t> position;
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    auto real = read_exact(next->file, (*candidates)[i].offset, (*candidates)[i].header.size());
    if (!real) return failed(std::move(real.error()));
    const bool same = same_header((*candidates)[i], *real, (*candidates)[i].offset);
    if (!(*candidates)[i].rebuilt) {
      // Everything from `ending` on is already counted as fetched, so a header there is compared
      // at no further cost.
      if ((*candidates)[i].offset >= ending) {
        matching[i] = same ? 1 : 0;
      } else {
        unknown.push_back((*candidates)[i]);
        position.push_back(i);
      }
    } else if (same) {
      matching[i] = 1;
    } else {
      return failed("a local header differs from the one its central directory record implies");
    }
  }
  const auto groups = header_groups(unknown, options.header_gap);
  for (const auto& [first, last] : groups) {
    const std::uint64_t start = unknown[first].offset;
    const std::uint64_t end = unknown[last].offset + unknown[last].header.size();
    auto headers = read_exact(next->file, start, end - start);
    if (!headers) return failed(std::move(headers.error()));
    // The bytes between grouped headers count too. A header that proves different is counted here
    // and again in the fetched run that then covers its entry.
    figures.fetched += end - start;
    ++figures.requests;
    for (std::size_t i = first; i <= last; ++i) {
      if (same_header(unknown[i], *headers, start)) matching[position[i]] = 1;
    }
  }
  figures.round_trips += ceil_div(groups.size(), http::RangeReader::kMostAtOnce);
  std::vector<Candidate> copies;
  // Walking the candidates in their original order keeps the copies sorted, as `plan_runs`
  // requires.
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    if (matching[i] != 0) copies.push_back((*candidates)[i]);
  }
  std::vector<Run> runs = plan_runs(copies, next->directory.offset, options.merge_gap);
  // Pieces of changed entries, when both packages have their indexes beside them.
  std::string unused;
  auto old_index = read_piece_index(old_archive, *old, unused);
  // The new package's index is read only if the old one was; without both, the runs stay as
  // planned from whole entries.
  auto next_index = old_index ? read_piece_index(new_archive, *next, unused) : std::nullopt;
  if (old_index && next_index) {
    auto reusing =
        reuse_pieces(runs, *next_index, *old_index, old->file, options.merge_gap, &figures.pieces);
    if (!reusing) return failed(std::move(reusing.error()));
    runs = std::move(*reusing);
    figures.fetched += piece_index_text(*next_index).size();
  }
  std::uint64_t pieces = 0;
  for (const Run& run : runs) {
    if (run.from) {
      figures.copied += run.length;
    } else {
      const std::uint64_t fetched = fetched_part(run, ending);
      figures.fetched += fetched;
      // Each run is split by itself: 9 MiB takes three requests of 4, 4 and 1 MiB, and a run held
      // in the end takes none. The round trips below then pool the requests of all runs.
      pieces += ceil_div(fetched, kFetchPiece);
    }
  }
  figures.requests += pieces;
  figures.round_trips += ceil_div(pieces, http::RangeReader::kMostAtOnce);
  return figures;
}

}  // namespace velmora::logic
