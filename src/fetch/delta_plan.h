#pragma once

// The plan of a delta: which entries of a new package can be copied from the archive of the
// version before, and which runs of bytes are copied or fetched. Shared by the delta download
// and its estimate.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "zip/zip_layout.h"

namespace velmora::logic::delta_plan {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using Outcome = std::expected<T, std::string>;

/// Local headers fetched in one request span at most this many bytes (they are held in memory).
inline constexpr std::uint64_t kLargestHeaderGroup = std::uint64_t{1} << 20;

/// The bytes that the rebuild fetches go in pieces of at most this size, several at once (they
/// are held in memory until their turn).
inline constexpr std::uint64_t kFetchPiece = std::uint64_t{4} << 20;

// An archive on disk: its directory's place and its entries.
struct LocalArchive {
  platform::File file;
  zip::Directory directory;
  std::vector<zip::Entry> entries;
};

// An entry of the new package that may be copied from the old archive.
struct Candidate {
  std::uint64_t offset = 0;      // of its local header in the new package
  std::uint64_t old_offset = 0;  // of its local header in the old archive
  std::uint64_t length = 0;      // local header and data
  std::uint64_t old_index = 0;   // in the old central directory
  std::size_t index = 0;         // in the new central directory
  Bytes header;                  // the old local header
  std::string name;
  // The new local header is the old one, as far as the central directories can tell.
  bool rebuilt = false;
};

// A run of the new package: copied from the old archive at `from`, or fetched.
struct Run {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> from;
};

/// `reason` as the failure of a plan.
std::unexpected<std::string> failed(std::string reason);
/// `length` bytes of `file` at `offset`.
Outcome<Bytes> read_exact(const platform::File& file, std::uint64_t offset, std::uint64_t length);
/// The archive at `path`, read by the rule that the unpack uses too.
Outcome<LocalArchive> read_archive(const std::filesystem::path& path);
/// `count` divided by `by`, rounded up.
std::uint64_t ceil_div(std::uint64_t count, std::uint64_t by);
/// Whether the bytes of the new package from `start` hold `candidate`'s old local header.
bool same_header(const Candidate& candidate, std::span<const std::uint8_t> bytes,
                 std::uint64_t start);
/// The candidates whose local headers are fetched together: [first, last] each, in order.
std::vector<std::pair<std::size_t, std::size_t>> header_groups(
    const std::vector<Candidate>& candidates, std::uint64_t gap);
/// The entries of `entries` whose layout and fields let them be copied from `old`, in the order
/// of their offsets. `end` is where the new package's directory begins.
Outcome<std::vector<Candidate>> find_candidates(const std::vector<zip::Entry>& entries,
                                                std::uint64_t end, const LocalArchive& old);
/// Where the bytes that a delta fetches first begin in a package of `size` bytes whose central
/// directory begins at `directory`: its end (`zip::kEndSearch` bytes, or the whole package) and,
/// when the directory begins before that, the directory. What lies there is held for the rebuild
/// and never fetched again.
std::uint64_t held_end(std::uint64_t size, std::uint64_t directory);
/// The bytes of `run` that must be fetched: those before `held` (`held_end`).
std::uint64_t fetched_part(const Run& run, std::uint64_t held);
/// The copies shorter than this, between two fetched runs, are fetched with them: at least
/// `least`, and what a link of `bytes_per_second` carries in a `round_trip` shared among the
/// requests under way at once (`http::RangeReader::kMostAtOnce`: another request costs that
/// much), at most `kFetchPiece`. Without a measured rate, `least`.
std::uint64_t link_gap(std::optional<double> bytes_per_second, std::chrono::nanoseconds round_trip,
                       std::uint64_t least);
/// The runs of [0, end): the copied entries, fetched runs between them, and copies shorter than
/// `merge_gap` between two fetched runs fetched with them.
std::vector<Run> plan_runs(const std::vector<Candidate>& copies, std::uint64_t end,
                           std::uint64_t merge_gap);

}  // namespace velmora::logic::delta_plan
