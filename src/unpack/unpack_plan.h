#pragma once

// What the unpack of an archive writes, planned from its central directory before anything is
// written (unzip.cpp): each entry with its mode, the files that the target already holds, and
// whether the entries go in as one tree.

#include <zip.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/io_error.h"
#include "unpack/held_files.h"
#include "unpack/unzip.h"

namespace velmora::logic {

/// One entry to unpack, in central-directory order.
struct Planned {
  zip_uint64_t index = 0;
  std::uint32_t mode = kDefaultFileMode;
  // The target may already hold this file entry: its size and CRC-32.
  bool reusable = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

/// The entries of an archive in central-directory order, up to the first one that cannot be
/// written at all: a name that leaves the target, or a directory record that cannot be read. That
/// one's error (`failure`) ends the unpack once the entries before it have been unpacked and
/// checked, so the earliest fault is the one reported.
struct Plan {
  std::vector<Planned> planned;
  std::vector<StagedEntry> entries;
  std::optional<platform::IoError> failure;
  std::uint64_t total_size = 0;
};

/// The plan of the entries of `archive`, or the failure to read how many there are.
std::expected<Plan, platform::IoError> read_plan(zip_t* archive);

/// A file entry that the target was found to hold (`held`) stays in place, unless another entry
/// lands on the same path, as Windows compares names (the last one's data must win).
void mark_held(Plan& plan, std::span<const HeldFile> held);

/// Many files for a target that does not exist yet are unpacked as the tree they will form and
/// put in place by one rename, instead of a move each. Of several file entries for one path only
/// the last lands in the tree (the others, marked in `superseded`, are unpacked and checked beside
/// it). Not when paths differ only in the case of letters (of any script, as Windows compares
/// names), folders on the way included (the moves create each in the spelling that comes first),
/// when a folder entry and a file entry share a path, or when a file stands where another entry
/// needs a folder.
bool unpack_as_tree(std::span<const StagedEntry> entries, const std::filesystem::path& target,
                    std::vector<std::uint8_t>& superseded);

}  // namespace velmora::logic
