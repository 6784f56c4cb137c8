#pragma once

// Unpacking a package archive (a ZIP file) into a folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/io_error.h"

namespace velmora::logic {

/// Where an entry lands below the target folder.
struct EntryPath {
  /// The name's components, with `/` and `\` both as separators; empty and "." components
  /// dropped.
  std::vector<std::string> components;
  /// The name ends with a separator: a folder entry.
  bool folder = false;
  bool operator==(const EntryPath&) const = default;
};

/// Splits an entry name into its path below the target folder. None when the name would leave
/// that folder: an absolute name (leading `/` or `\`), a drive name (`C:` at its start), a `..`
/// component, or a file name with no component at all.
std::optional<EntryPath> entry_path(std::string_view name);

/// The POSIX permission bits of an entry: the rwx bits stored by a Unix archiver (never setuid,
/// setgid or sticky); 0644 for a symbolic-link entry (written as a regular file), for an entry
/// made elsewhere and for one that stores no mode.
std::uint32_t entry_mode(std::uint8_t made_by_system, std::uint32_t external_attributes);

/// Unpacks the ZIP archive `archive` (read in place, never copied) into `target`, creating
/// `target` and its parents as needed. Stored, Deflate and bzip2 entries are supported and each
/// entry's CRC-32 is checked. Folders are created, nothing removed; each file is written whole
/// to a new file below `target` first and then renamed into its place, so an old file of that
/// name (read-only, being run, or linked from elsewhere) is replaced, never written into. Its mode
/// is the entry's mode less the umask, with the owner's read and write bits. Whatever the number
/// of workers, `target` ends as if the entries were unpacked one by one in central-directory
/// order: a later entry for the same path replaces an earlier one. Fails on the first faulty
/// entry, leaving what was written before it and nothing after it: a source that is not a ZIP
/// archive fails before anything is written; an entry whose name would leave `target` is refused
/// before anything is written for it. Returns the operating-system error of a failed folder or file
/// operation, or an error describing a format fault (damaged data, CRC mismatch, unsupported
/// method).
std::expected<void, platform::IoError> unzip(std::span<const std::uint8_t> archive,
                                             const std::filesystem::path& target);

/// As above, reading the archive from an open file, which is closed when this returns.
std::expected<void, platform::IoError> unzip(platform::File archive,
                                             const std::filesystem::path& target);

}  // namespace velmora::logic
