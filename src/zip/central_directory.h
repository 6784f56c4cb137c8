#pragma once

// The central directory of a ZIP archive on disk, read by hand (`zip_layout`).

#include <cstdint>
#include <expected>
#include <vector>

#include "platform/files.h"
#include "zip/zip_layout.h"

namespace velmora::logic {

/// The central directory of an archive as read by hand (`zip_layout`): where it lies and its
/// entries.
struct HandDirectory {
  zip::Directory place;
  std::vector<zip::Entry> entries;
};
/// Why it could not be read: nothing readable, or more than one end record that leads to a
/// readable central directory, which two readers may take differently. Bytes after the one end
/// record that leads to a readable directory, beyond its comment, are taken as no part of the
/// archive (an archiver writing to a pipe may pad its output to a whole block).
enum class DirectoryFault { Unreadable, Ambiguous };
std::expected<HandDirectory, DirectoryFault> read_central_directory(const platform::File& file,
                                                                    std::uint64_t size);

}  // namespace velmora::logic
