#pragma once

// The reproducible package of a client folder.

#include <expected>
#include <filesystem>
#include <string>

namespace velmora::publish {

/// Writes the files under `client` into a new ZIP archive at `out`: names relative to `client`
/// with "/" separators in byte order, Deflate, every entry's time 1980-01-01 00:00, and the Unix
/// permission bits of each file kept. The same folder always gives the same bytes. Links and
/// empty folders are not packed. Returns the reason on failure.
std::expected<void, std::string> write_package(const std::filesystem::path& client,
                                               const std::filesystem::path& out);

}  // namespace velmora::publish
