#pragma once

// The reproducible package of a client folder.

#include <expected>
#include <filesystem>
#include <string>

#include "fetch/piece_index.h"
#include "zip/entry_name.h"

namespace velmora::publish {

/// Writes the files under `client` into a new ZIP archive at `out`: names relative to `client`
/// with "/" separators in byte order, Deflate, every entry's time 1980-01-01 00:00, and the Unix
/// permission bits of each file kept. The same folder always gives the same bytes. Links and
/// empty folders are not packed. A file whose name the updater would refuse under `rules` (the
/// package's platform) is not packed either: the reason names it. Returns the reason on failure.
std::expected<void, std::string> write_package(const std::filesystem::path& client,
                                               const std::filesystem::path& out,
                                               logic::NameRules rules);

/// `write_package`, files of at least `kPiecedAtLeast` bytes written in pieces
/// (`deflate_in_pieces`); returns their index, bound to the package written (none listed: no
/// file was that large).
std::expected<logic::PieceIndex, std::string> write_pieced_package(
    const std::filesystem::path& client, const std::filesystem::path& out, logic::NameRules rules);

}  // namespace velmora::publish
