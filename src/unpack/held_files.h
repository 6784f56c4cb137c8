#pragma once

// The checks that let an update skip work: which client files already hold an entry, and which
// entries of an archive on disk are still what their CRC-32 says.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"

namespace velmora::logic {

/// A file entry by its name, with the mode that the unpack gives it (`entry_mode`), its size and
/// its CRC-32.
struct HeldFile {
  std::string name;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool operator==(const HeldFile&) const = default;
};

/// Of `files`, those that `target` holds already: the entry's name leads (below `target`) to a
/// regular file reached through no link, with no other hard link, the mode that the unpack
/// would give it, and the entry's size and CRC-32 (its data read to the end).
std::vector<HeldFile> find_held_files(const std::filesystem::path& target,
                                      std::span<const HeldFile> files);

/// For each central-directory index of `indices`, whether that entry of `archive` decompresses
/// to its end with its CRC-32 matching; false for all when the archive cannot be opened or libzip
/// and `read_central_directory` do not read the same entries.
std::vector<bool> entries_intact(const platform::File& archive,
                                 std::span<const std::uint64_t> indices);

}  // namespace velmora::logic
