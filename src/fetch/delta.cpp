#include "fetch/delta.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "core/executor.h"
#include "fetch/delta_plan.h"
#include "fetch/piece_index.h"
#include "fetch/piece_reuse.h"
#include "fetch/rebuild.h"
#include "paths/paths.h"
#include "platform/files.h"
#include "transport/bounds.h"
#include "transport/range.h"
#include "unpack/unzip.h"
#include "zip/zip_layout.h"

namespace velmora::logic {

namespace {

using namespace delta_plan;
using Take = http::RangeReader::Take;

// The end records and the central directory of the package on the server.
asio::awaitable<Outcome<Ending>> fetch_ending(http::RangeReader& remote) {
  Ending ending;
  const Take append = [&ending](std::span<const std::uint8_t> bytes) {
    ending.bytes.insert(ending.bytes.end(), bytes.begin(), bytes.end());
    return true;
  };
  if (auto got = co_await remote.fetch_end(zip::kEndSearch, append); !got) {
    co_return failed(std::move(got.error()));
  }
  const std::uint64_t size = remote.size();
  ending.offset = size - ending.bytes.size();
  // Every end record in it, as the unpack reads them: the one whose central directory reads is
  // the package's, whatever bytes follow it; two such are two archives.
  const std::vector<zip::Directory> places =
      zip::find_directories(ending.bytes, ending.offset, size);
  if (places.empty()) co_return failed("the package has no readable end record");
  std::uint64_t lowest = ending.offset;
  for (const zip::Directory& place : places) lowest = std::min(lowest, place.offset);
  if (lowest < ending.offset) {
    Bytes tail = std::move(ending.bytes);
    ending.bytes.clear();
    ending.bytes.reserve(static_cast<std::size_t>(size - lowest));
    if (auto got = co_await remote.fetch(lowest, ending.offset - lowest, append); !got) {
      co_return failed(std::move(got.error()));
    }
    ending.bytes.insert(ending.bytes.end(), tail.begin(), tail.end());
    ending.offset = lowest;
  }
  std::optional<std::vector<zip::Entry>> entries;
  for (const zip::Directory& place : places) {
    auto read = zip::read_directory(
        ending.from(place.offset).first(static_cast<std::size_t>(place.size)), place.entries);
    if (!read) continue;
    if (entries) co_return failed("the package can be read as more than one archive");
    entries = std::move(read);
    ending.directory = place;
  }
  if (!entries) co_return failed("the package's central directory is malformed");
  ending.entries = std::move(*entries);
  co_return ending;
}

// The candidates (by position) whose new local header is byte for byte the old one: those it can
// be rebuilt for, and of the others those whose header, held in the end fetched first or else
// fetched in groups of near ones (the groups at once), is the old one.
asio::awaitable<Outcome<std::vector<std::size_t>>> match_headers(
    http::RangeReader& remote, const std::vector<Candidate>& candidates, const Ending& ending,
    std::uint64_t gap) {
  std::vector<std::uint8_t> matching(candidates.size(), 0);
  std::vector<Candidate> unknown;
  std::vector<std::size_t> position;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].rebuilt) {
      matching[i] = 1;
    } else if (candidates[i].offset >= ending.offset) {
      matching[i] = same_header(candidates[i], ending.bytes, ending.offset) ? 1 : 0;
    } else {
      unknown.push_back(candidates[i]);
      position.push_back(i);
    }
  }
  const auto groups = header_groups(unknown, gap);
  for (std::size_t at = 0; at < groups.size(); at += http::RangeReader::kMostAtOnce) {
    const std::size_t count = std::min(http::RangeReader::kMostAtOnce, groups.size() - at);
    std::vector<http::RangeReader::Span> spans;
    for (std::size_t g = at; g < at + count; ++g) {
      const auto& [first, last] = groups[g];
      const std::uint64_t start = unknown[first].offset;
      spans.push_back({start, unknown[last].offset + unknown[last].header.size() - start});
    }
    auto fetched = co_await remote.fetch_together(spans);
    if (!fetched) co_return failed(std::move(fetched.error()));
    for (std::size_t g = at; g < at + count; ++g) {
      const auto& [first, last] = groups[g];
      for (std::size_t i = first; i <= last; ++i) {
        if (same_header(unknown[i], (*fetched)[g - at], spans[g - at].first)) {
          matching[position[i]] = 1;
        }
      }
    }
  }
  std::vector<std::size_t> matched;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (matching[i] != 0) matched.push_back(i);
  }
  co_return matched;
}

// Why the whole download is the better way, if it is: even with every candidate copied the plan
// would fetch about as much as the package (a small package, or one changed everywhere), and what
// the end fetched first cost is little beside it. The whole download then unpacks as it arrives.
std::optional<std::string> whole_is_better(const std::vector<Run>& runs, const Ending& ending,
                                           std::uint64_t size) {
  std::uint64_t fetch = 0;
  for (const Run& run : runs) {
    if (run.from || run.offset >= ending.offset) continue;
    fetch += std::min(run.offset + run.length, ending.offset) - run.offset;
  }
  const std::uint64_t held = size - ending.offset;
  if (fetch < size / 10 * 9 || held > size / 16) return std::nullopt;
  return "a delta would fetch " + std::to_string(fetch) + " of the package's " +
         std::to_string(size) + " bytes";
}

// The piece indexes of both packages, when both are there and each is its package's: the old
// one beside the old archive, the new one beside the package on the server. `why` says what was
// missing or wrong when there is reason to say it.
struct Indexes {
  PieceIndex old;
  PieceIndex next;
  std::string text;  // of the new one
};

// The entries that the copies would leave as they are, as files of the target to look for.
std::vector<HeldFile> held_candidates(const std::vector<Candidate>& copies,
                                      const std::vector<zip::Entry>& entries) {
  std::vector<HeldFile> files;
  files.reserve(copies.size());
  for (const Candidate& copy : copies) {
    const zip::Entry& entry = entries[copy.index];
    files.push_back(
        {entry.name,
         entry_mode(static_cast<std::uint8_t>(entry.made_by >> 8), entry.external_attributes),
         entry.uncompressed, entry.crc});
  }
  return files;
}

}  // namespace

std::optional<std::filesystem::path> delta_base(const config::UpdateInfo& update_info,
                                                core::Channel channel, std::string_view tag) {
  const auto active = update_info.active_tag();
  if (!active || active->first != core::to_string(channel) || active->second == tag) {
    return std::nullopt;
  }
  std::filesystem::path path = paths::update_zip(active->second);
  if (!std::filesystem::is_regular_file(platform::link_status(path))) {
    return std::nullopt;
  }
  return path;
}

asio::awaitable<Outcome<std::string>> fetch_piece_index(http::Client& client,
                                                        const std::string& url) {
  auto response =
      co_await client.get(url + std::string(kPieceIndexSuffix), {}, http::kSmallFileBounds);
  if (!response) {
    co_return failed("the piece index could not be fetched: " + response.error().description);
  }
  if (response->status() != 200) {
    co_return failed("the server has no piece index (status " + std::to_string(response->status()) +
                     ")");
  }
  std::string text;
  std::vector<std::uint8_t> buffer(std::size_t{64} << 10);
  while (true) {
    auto count = co_await response->read(buffer);
    if (!count)
      co_return failed("the piece index could not be fetched: " + count.error().message());
    if (*count == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *count);
    if (text.size() > kLargestPieceIndex) co_return failed("the piece index is too large");
  }
  co_return text;
}

asio::awaitable<void> at_once(std::function<asio::awaitable<void>()> first,
                              std::function<asio::awaitable<void>()> second) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto both = [&]() -> asio::awaitable<void> {
    asio::steady_timer done(strand, std::chrono::steady_clock::time_point::max());
    std::size_t left = 2;
    for (auto* task : {&first, &second}) {
      const auto one = [&, task]() -> asio::awaitable<void> {
        try {
          co_await (*task)();
        } catch (const std::exception&) {
          // Each task keeps its own outcome; one that throws has none to give.
        }
        if (--left == 0) done.cancel();
      };
      asio::co_spawn(strand, one, asio::detached);
    }
    while (left > 0) {
      asio::error_code ignored;
      co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  };
  co_await asio::co_spawn(strand, both, asio::use_awaitable);
}

asio::awaitable<std::expected<std::vector<zip::Entry>, std::string>> fetch_central_directory(
    http::Client& client, std::string url) {
  http::RangeReader remote(client, std::move(url));
  auto ending = co_await fetch_ending(remote);
  if (!ending) co_return failed(std::move(ending.error()));
  co_return std::move(ending->entries);
}

asio::awaitable<std::expected<DeltaFigures, std::string>> download_delta(
    http::Client& client, std::string url, std::filesystem::path base, PartFile& part,
    PackageCheck* check, http::ProgressFn progress, DeltaOptions options) {
  progress(http::Progress{.downloaded = 0, .total = 1});
  auto old = co_await core::run_blocking([&base] { return read_archive(base); });
  if (!old) co_return failed(std::move(old.error()));
  http::RangeReader remote(client, url);
  // With an index beside the old archive, the new package's index is fetched with its end.
  std::string pieces_unused;
  std::optional<PieceIndex> old_index =
      co_await core::run_blocking([&] { return read_piece_index(base, *old, pieces_unused); });
  Outcome<Ending> ending = failed("the end of the package was not fetched");
  Outcome<std::string> index_text = failed("the piece index was not fetched");
  if (old_index) {
    co_await at_once(
        [&]() -> asio::awaitable<void> { ending = co_await fetch_ending(remote); },
        [&]() -> asio::awaitable<void> {
          try {
            index_text = co_await fetch_piece_index(client, url);
          } catch (const std::exception& e) {
            index_text = failed(std::string("the piece index could not be fetched: ") + e.what());
          }
        });
  } else {
    ending = co_await fetch_ending(remote);
  }
  if (!ending) co_return failed(std::move(ending.error()));
  const std::uint64_t size = remote.size();
  std::optional<Indexes> indexes;
  if (old_index && !index_text) pieces_unused = index_text.error();
  if (old_index && index_text) {
    auto next = parse_piece_index(*index_text);
    if (!next) {
      pieces_unused = "the new " + next.error();
    } else if (auto checked =
                   check_piece_index(*next, {.size = size,
                                             .directory_offset = ending->directory.offset,
                                             .tail = ending->from_directory(),
                                             .entries = &ending->entries});
               !checked) {
      pieces_unused = "the new package's index: " + checked.error();
    } else {
      indexes = Indexes{
          .old = std::move(*old_index), .next = std::move(*next), .text = std::move(*index_text)};
    }
  }

  auto candidates = co_await core::run_blocking(
      [&] { return find_candidates(ending->entries, ending->directory.offset, *old); });
  if (!candidates) co_return failed(std::move(candidates.error()));
  if (!indexes) {
    if (auto whole = whole_is_better(
            plan_runs(*candidates, ending->directory.offset,
                      link_gap(remote.bytes_per_second(), remote.round_trip(), options.merge_gap)),
            *ending, size)) {
      if (!pieces_unused.empty()) *whole += " (piece index not used: " + pieces_unused + ")";
      co_return failed(std::move(*whole));
    }
  }
  // Without a signature to check the result against, the old data must still be what its CRC-32
  // says: checked on other threads while the local headers are fetched.
  core::Job<std::vector<bool>> intact;
  if (check == nullptr && !candidates->empty()) {
    std::vector<std::uint64_t> indices;
    for (const Candidate& candidate : *candidates) indices.push_back(candidate.old_index);
    intact = core::start_in_background([&file = old->file, indices = std::move(indices)] {
      return entries_intact(file, indices);
    });
  }
  auto matched = co_await match_headers(remote, *candidates, *ending, options.header_gap);
  if (!matched) co_return failed(std::move(matched.error()));
  std::vector<bool> whole(candidates->size(), true);
  if (intact.valid()) whole = co_await core::run_blocking([&intact] { return intact.get(); });
  std::vector<Candidate> copies;
  for (const std::size_t i : *matched) {
    if (whole[i]) copies.push_back(std::move((*candidates)[i]));
  }
  // The files of the target that the copies would leave in place are read on another thread
  // while the package is rebuilt (the copies keep this one busy).
  core::Job<std::vector<HeldFile>> held;
  if (!options.target.empty() && !copies.empty()) {
    held = core::start_in_background(
        [target = options.target, files = held_candidates(copies, ending->entries)] {
          return find_held_files(target, files);
        });
  }

  const std::uint64_t merge_gap =
      link_gap(remote.bytes_per_second(), remote.round_trip(), options.merge_gap);
  std::vector<Run> runs;
  std::uint64_t pieces = 0;
  if (indexes) {
    auto reusing = co_await core::run_blocking([&] {
      // Pieces keep the least gap: the link's figure comes from the first answers, which a link
      // that delivers in bursts makes far too large, and a wrong one would fetch whole pieces.
      return reuse_pieces(plan_runs(copies, ending->directory.offset, merge_gap), indexes->next,
                          indexes->old, old->file, options.merge_gap, &pieces);
    });
    if (!reusing) co_return failed(std::move(reusing.error()));
    runs = std::move(*reusing);
    if (auto whole = whole_is_better(runs, *ending, size)) co_return failed(std::move(*whole));
  }
  Rebuild rebuild{.part = part,
                  .check = check,
                  .progress = progress,
                  .size = size,
                  .written = 0,
                  .copied = 0,
                  .refusal = {},
                  .planned = indexes ? &runs : nullptr};
  auto rebuilt = co_await rebuild.run(remote, old->file, copies, *ending, merge_gap);
  if (!rebuilt) co_return failed(std::move(rebuilt.error()));
  DeltaFigures figures{.size = size,
                       .fetched = remote.fetched(),
                       .copied = rebuild.copied,
                       .requests = remote.requests(),
                       .round_trips = remote.round_trips(),
                       .pieces = pieces,
                       .piece_index = indexes ? indexes->text : std::string(),
                       .pieces_unused = std::move(pieces_unused),
                       .unchanged = {},
                       .held = {}};
  for (const Candidate& copy : copies) figures.unchanged.push_back(copy.name);
  if (held.valid()) figures.held = co_await core::run_blocking([&held] { return held.get(); });
  if (auto verified = co_await verify_rebuilt(part, check, *ending, size); !verified) {
    co_return failed(std::move(verified.error()));
  }
  // Without a signature, an entry rebuilt from pieces must give its CRC-32 before it is taken:
  // the indexes said where the pieces lie, nothing more.
  if (check == nullptr && pieces > 0) {
    auto whole = co_await core::run_blocking([&] {
      std::vector<std::uint64_t> pieced;
      for (const PiecedEntry& entry : indexes->next.entries) pieced.push_back(entry.position);
      auto file = platform::File::open_read(part.path(), platform::FinalLink::NotFollowed);
      if (!file) return false;
      const std::vector<bool> intact = entries_intact(*file, pieced);
      return std::ranges::all_of(intact, [](bool ok) { return ok; });
    });
    if (!whole) co_return failed("an entry rebuilt from pieces does not give its CRC-32");
  }
  co_return figures;
}

}  // namespace velmora::logic
