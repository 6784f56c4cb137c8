#pragma once

// Unpacking a package archive (a ZIP file) into a folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "place/stage.h"
#include "platform/files.h"
#include "platform/io_error.h"
#include "unpack/held_files.h"
#include "zip/entry_name.h"
#include "zip/zip_layout.h"

namespace velmora::logic {

struct UnpackedAhead;

/// The permission bits of a file entry that stores none.
inline constexpr std::uint32_t kDefaultFileMode = 0644;

/// The POSIX permission bits of an entry: the rwx bits stored by a Unix archiver (never setuid,
/// setgid or sticky); 0644 for a symbolic-link entry (written as a regular file), for an entry
/// made elsewhere and for one that stores no mode.
std::uint32_t entry_mode(std::uint8_t made_by_system, std::uint32_t external_attributes);

/// What an unpack may take from the steps before it, and who is told of its moves.
using FlushLater = std::function<std::expected<void, platform::IoError>()>;
struct UnzipOptions {
  /// A file entry found here (what `find_held_files` found `target` to hold, for an update's
  /// entries that the version installed before had too) with the mode, size and CRC-32 of its
  /// directory record is left out, unless another entry lands on the same path: its data is then
  /// neither decompressed nor written, and its file is not read again.
  std::span<const HeldFile> held;
  /// When set, a target that did not exist and is put in place in one step (a package of many
  /// files) may be put there before its files reach the disk: `*flush_later` is then set to what
  /// makes them durable, which the caller must do (and see succeed) before it records the
  /// installation anywhere.
  FlushLater* flush_later = nullptr;
  /// When set, what was unpacked while the archive downloaded (`UnpackAhead`) is taken into the
  /// staging folder instead of unpacking those entries again, when the central directory names
  /// every entry of it: at its local header's offset, with its name, method, sizes and CRC-32,
  /// each once. Otherwise it is removed and every entry is unpacked here. The result is the same
  /// either way.
  UnpackedAhead* ahead = nullptr;
  /// Told of the moves into `target` (`move_staged`).
  MoveObservers moves;
  /// Made final with the files: prepared once every file is unpacked, before anything is put in
  /// place, and committed once all are in place (`move_staged`), a failure of either leaving
  /// `target` as it was. Where the files are put in place in one step and their flush is left to
  /// the caller (`flush_later`), the commit is left to the caller too, after that flush; where
  /// the archive holds no entries, neither is made.
  MovesCommit with;
};

/// Unpacks the ZIP archive in the open file `archive` (closed when this returns) into `target`.
/// Stored, Deflate and bzip2 entries are supported (ZIP64 too: any size, any number of entries)
/// and each entry's CRC-32 is checked. After the central directory is read, the file system of the
/// folder that holds `target` must have room for every file entry's size (else a StorageFull
/// error from `check_free_space`); then every file entry is written to a staging folder beside
/// `target`, and only when all are there and checked are they moved into `target` in
/// central-directory order (see `move_staged`): folders are created, nothing is removed, a later
/// entry for one path replaces an earlier one, and an old file of that name (read-only, being run,
/// or linked from elsewhere) is replaced, never written into. A file's mode is the entry's mode
/// less the umask, with the owner's read and write bits. Moves that a crash left unfinished beside
/// `target` are finished first (`finish_staged`).
///
/// Any failure leaves `target` as it was and removes the staging folder: a source that is not a
/// ZIP archive, one that readers may read as different archives (`read_central_directory` finds
/// it ambiguous, or libzip reads other entries than it does), an entry whose name would leave
/// `target`, damaged data, a CRC mismatch, an unsupported method, a file or folder that cannot be
/// written or moved. The failure of the earliest faulty entry in central-directory order is
/// returned: the operating-system error of a failed folder or file operation, or an error
/// describing a format fault. `options` say what the steps before it left to take.
std::expected<void, platform::IoError> unzip(platform::File archive,
                                             const std::filesystem::path& target,
                                             const UnzipOptions& options = {});

/// The room that `unzip` checks the file system for before it writes the archive of `entries`
/// (its central directory, as `read_central_directory` reads it) into a folder: the size of every
/// file entry, or UINT64_MAX when they add up beyond a number.
std::uint64_t unpack_room(std::span<const zip::Entry> entries);

}  // namespace velmora::logic
