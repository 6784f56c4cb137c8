#pragma once

// Downloading only what changed: a new package is rebuilt byte for byte from the archive of the
// version installed before (runs of bytes whose entries it shares with the new package) and
// `Range` requests for the rest, planned from the new package's central directory.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "fetch/delta_plan.h"
#include "fetch/part_file.h"
#include "fetch/verify.h"
#include "record/update_info.h"
#include "transport/client.h"
#include "transport/download.h"
#include "unpack/unzip.h"
#include "zip/zip_layout.h"

namespace velmora::logic {

/// The archive that a new package of `channel` and `tag` can be rebuilt from: the active
/// version's, when it belongs to that channel, is another tag and its archive is in the updates
/// folder.
std::optional<std::filesystem::path> delta_base(const config::UpdateInfo& update_info,
                                                core::Channel channel, std::string_view tag);

struct DeltaOptions {
  /// Runs of bytes that could be copied but lie between two fetched runs and are shorter than
  /// this are fetched with them, in one request.
  std::uint64_t merge_gap = std::uint64_t{64} << 10;
  /// Local headers of entries to copy are fetched to compare them; those closer than this go in
  /// one request.
  std::uint64_t header_gap = std::uint64_t{4} << 10;
  /// The folder that the package will be unpacked into, if any: while the package is rebuilt,
  /// its files are compared with the entries copied (`find_held_files`), so that the unpack
  /// need not read them again.
  std::filesystem::path target;
};

/// What a delta download did.
struct DeltaFigures {
  std::uint64_t size = 0;     // of the new package
  std::uint64_t fetched = 0;  // bytes received from the server, headers and directory included
  std::uint64_t copied = 0;   // bytes of the new package copied from the old archive
  std::uint64_t requests = 0;
  std::uint64_t round_trips = 0;  // requests, or sets of them sent at once, one after another
  std::uint64_t pieces = 0;       // of those, bytes of pieces of changed entries (piece indexes)
  // The new package's piece index as fetched, to keep beside its archive; empty without one.
  std::string piece_index;
  // Why the piece indexes were not used, if they were not (for the log); empty when they were
  // or when the old archive has none.
  std::string pieces_unused;
  // The entries copied from the old archive: the files that the update leaves as they were.
  std::vector<std::string> unchanged;
  // Of those, the ones that `DeltaOptions::target` was found to hold.
  std::vector<HeldFile> held;
};

/// Rebuilds the package at `url` into `part` (started from 0, without a validator, so that a run
/// that stops half-way leaves nothing to resume) from `base` and ranges of the server's copy.
/// When `base` has a piece index beside it (`base` + ".pieces") and the server one beside the
/// package (`url` + ".pieces"), pieces of changed entries are copied too (`reuse_pieces`); an index
/// that is missing, malformed or not its package's leaves the plan to whole entries.
/// An entry is copied when the old archive holds one of the same name, method, CRC-32 and sizes,
/// laid out the same way (local header and data, nothing between), whose local header is byte for
/// byte the new package's, and, without `check`, whose data decompresses to its CRC-32. Progress
/// is (0, 1) first, then (bytes of the new package written, its size). With `check`, every byte
/// goes through it in order and it must verify the result; without, the written central
/// directory is read back and compared. Fails with a reason for the log when anything differs
/// from that plan: a server that does not answer 206 with the range asked for, another length or
/// validator between requests, a malformed or hostile archive, a failed read or write. The
/// caller then downloads the package whole; `part` and `check` must be started afresh.
asio::awaitable<std::expected<DeltaFigures, std::string>> download_delta(
    http::Client& client, std::string url, std::filesystem::path base, PartFile& part,
    PackageCheck* check, http::ProgressFn progress, DeltaOptions options = {});

/// The central directory of the package at `url`, read from its end as `download_delta` reads
/// it (one `Range` request, or two for a directory longer than the end asked for first). Fails
/// with the reason for the log: a server that does not answer 206 with the range asked for, an
/// end that holds no readable archive, or two.
asio::awaitable<std::expected<std::vector<zip::Entry>, std::string>> fetch_central_directory(
    http::Client& client, std::string url);

/// The text of the piece index beside the package at `url` (`url` + ".pieces"), at most
/// kLargestPieceIndex bytes. Fails with the reason for the log: not fetched, not there (any
/// status but 200), too large.
asio::awaitable<delta_plan::Outcome<std::string>> fetch_piece_index(http::Client& client,
                                                                    const std::string& url);

/// Runs `first` and `second` at once, on a strand of their own, and waits for both. Each keeps its
/// own outcome: one that throws leaves the other running.
asio::awaitable<void> at_once(std::function<asio::awaitable<void>()> first,
                              std::function<asio::awaitable<void>()> second);

/// What `download_delta` would fetch and copy to rebuild `new_archive` from `old_archive` (for a
/// publisher: the CRC-32 of the old data is not checked). Fails with the reason when either
/// archive cannot be read.
std::expected<DeltaFigures, std::string> estimate_delta(const std::filesystem::path& old_archive,
                                                        const std::filesystem::path& new_archive,
                                                        const DeltaOptions& options = {});

}  // namespace velmora::logic
