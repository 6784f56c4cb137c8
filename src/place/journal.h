#pragma once

// The journal of the moves into a target (`.unpack-journal` beside it): written before the first
// move, read by the next start after an interruption; and the names of the staging folders beside
// the target. For the placing of files only (stage.cpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "place/stage.h"
#include "platform/io_error.h"

namespace velmora::logic {

inline constexpr std::string_view kStagingPrefix = ".unpack-";
inline constexpr std::size_t kStagingDigits = 8;
inline constexpr std::string_view kJournalName = ".unpack-journal";

/// Whether `name` is a staging folder's: the prefix and the digits, lower-case hexadecimal.
bool is_staging_name(std::string_view name);

/// `value` as eight lower-case hexadecimal digits.
std::string hex32(std::uint32_t value);

using Components = std::vector<std::string>;

// The journal's text:
//
//   velmora unpack journal 1
//   staging .unpack-XXXXXXXX
//   undo M                               (only when undoing: the moves of the first M entries)
//   entries N
//   F|D|K SP length SP name-bytes LF     (N times, in central-directory order; K: a file entry
//                                          that the target already holds, left in place)
//   folders K                            (when undoing: the folders the moves created; going
//                                          forward, when there are any: the folders the moves
//                                          need that were missing before them)
//   length SP path-bytes LF              (K times, oldest first; components joined by '/', an
//                                          empty path for the target itself)
//   end CRC                              (CRC-32 of everything before this line, hexadecimal)
//
// Names are written byte for byte with their length first, so any byte may appear in them.
// Numbers are decimal without leading zeros. A journal without an undo line goes forward: a
// finish makes the moves not made yet (and, when one of them fails, turns the journal round).
// One with it goes back: a finish undoes what is left of the first M entries' moves.
struct Journal {
  std::string staging;
  std::vector<StagedEntry> entries;
  std::optional<std::size_t> undo;
  std::vector<Components> new_folders;
};

/// The text of the journal of the moves of `entries` from the staging folder `staging`: with
/// `undo`, one that goes back over the moves of the first `undo` entries; `new_folders` are the
/// folders that the moves created (undoing) or need (going forward).
std::string journal_text(std::string_view staging, std::span<const StagedEntry> entries,
                         std::optional<std::size_t> undo = std::nullopt,
                         std::span<const Components> new_folders = {});

/// The journal that `text` holds, or none when it does not read whole.
std::optional<Journal> parse_journal(std::string_view text);

/// Writes the journal through a temporary file that is flushed and renamed into place.
std::expected<void, platform::IoError> write_journal(const std::filesystem::path& path,
                                                     const std::string& text);

}  // namespace velmora::logic
