#pragma once

// Unpacking a package while it downloads. The archive's local headers lead their entries' data,
// so its entries can be read front to back from the partial file as its bytes are written out,
// and each one inflated into a staging folder beside the client folder as soon as its data is
// there. Nothing here is trusted: the unpack after the download takes an entry from here only
// when the central directory, read at the end, names it at the same place with the same name,
// method, sizes and CRC-32, and it uses none of them unless it can take every one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/executor.h"
#include "place/stage.h"
#include "unpack/part_listener.h"
#include "unpack/unzip.h"

namespace velmora::logic {

/// An entry unpacked ahead, as its local header (or, behind a data descriptor, the descriptor)
/// describes it; its data was inflated to its end and matched that size and CRC-32.
struct AheadEntry {
  std::uint64_t offset = 0;  // of its local header
  std::string name;          // byte for byte
  std::uint16_t method = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  EntryPath path;
  /// Where its file is below the staging folder: at `path` in `Staging::tree()`, or else under
  /// this name (an entry that cannot go into the tree, or a target that exists).
  bool in_tree = false;
  std::string staged;
};

/// What was unpacked ahead: the staging folder that holds it and its entries in archive order.
/// Every file has the mode `kDefaultFileMode` gives, and the folders of the tree are the ones
/// its files need.
struct UnpackedAhead {
  Staging staging;
  std::vector<AheadEntry> entries;
  /// Set by the unpack that took them.
  bool taken = false;
};

/// What the unpack while downloading may write before a package of `signed_size` bytes (the size
/// its signature names) has been verified: twice that size. The honest package of a game, which
/// Deflate shrinks to about half or less, is still unpacked ahead whole or nearly so.
inline std::uint64_t unverified_fill_limit(std::uint64_t signed_size) {
  return signed_size > UINT64_MAX / 2 ? UINT64_MAX : 2 * signed_size;
}

class UnpackAhead {
 public:
  /// Starts unpacking, as a background job, the archive that is downloading into the partial
  /// file `part`, as `listener()` tells what is written there, into a new staging folder beside
  /// `target`. Only stored and Deflate entries with names in plain ASCII are unpacked; any other
  /// entry is stepped over. A Deflate entry behind a data descriptor is unpacked as well (its
  /// inflate finds its end, and the descriptor must then give its CRC-32 and sizes); any other
  /// entry with a data descriptor, an encrypted entry or anything that is not a local header ends
  /// the work.
  ///
  /// It writes at most `unverified_limit` bytes in all (the declared sizes of entries with sizes,
  /// what entries behind data descriptors inflate to): a package that is checked only once it is
  /// whole cannot fill the disk before that with what it claims. An entry that would go beyond
  /// it ends the reading of headers (the rest waits for the unpack of the verified archive); an
  /// entry behind a data descriptor that inflates beyond it ends the work.
  UnpackAhead(std::filesystem::path part, std::filesystem::path target,
              std::uint64_t unverified_limit = UINT64_MAX);
  UnpackAhead(const UnpackAhead&) = delete;
  UnpackAhead& operator=(const UnpackAhead&) = delete;
  /// Stops the work and removes everything it wrote before it returns.
  ~UnpackAhead();

  /// What the partial file's owner tells: bytes written out, and the file emptied (which makes
  /// everything read so far worthless).
  PartListener listener();

  /// Waits until everything written to the partial file has been read, and returns what was
  /// unpacked; none when nothing of it may be used: the file was emptied after bytes had been
  /// told, an entry's data did not match its header, a file could not be written, or the file
  /// system came near to full; then everything it wrote is removed before it returns.
  std::optional<UnpackedAhead> finish();

  /// What the work and the partial file's owner share; opaque.
  struct State;

 private:
  std::shared_ptr<State> state_;
  core::Job<void> thread_;
};

}  // namespace velmora::logic
