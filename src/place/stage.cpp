#include "place/stage.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/system_path.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/path_text.h"

namespace velmora::logic {

namespace fs = std::filesystem;
using platform::IoError;

namespace {

constexpr std::string_view kStagingPrefix = ".unpack-";
constexpr std::size_t kStagingDigits = 8;
constexpr std::string_view kJournalName = ".unpack-journal";
constexpr std::string_view kJournalHead = "velmora unpack journal 1\n";

void tell(MoveObserver observer, std::size_t count) {
  if (observer != nullptr) observer(count);
}

bool is_staging_name(std::string_view name) {
  if (name.size() != kStagingPrefix.size() + kStagingDigits || !name.starts_with(kStagingPrefix)) {
    return false;
  }
  for (char c : name.substr(kStagingPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

std::uint32_t crc_of(std::string_view text) {
  uLong crc = crc32(0, nullptr, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return static_cast<std::uint32_t>(crc);
}

// ---- the journal ----------------------------------------------------------------------------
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

using Components = std::vector<std::string>;

struct Journal {
  std::string staging;
  std::vector<StagedEntry> entries;
  std::optional<std::size_t> undo;
  std::vector<Components> new_folders;
};

std::string joined(const Components& components) {
  std::string path;
  for (const std::string& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

std::string journal_text(std::string_view staging, std::span<const StagedEntry> entries,
                         std::optional<std::size_t> undo = std::nullopt,
                         std::span<const Components> new_folders = {}) {
  std::string text(kJournalHead);
  text += "staging ";
  text += staging;
  text += "\n";
  if (undo) text += "undo " + std::to_string(*undo) + "\n";
  text += "entries " + std::to_string(entries.size()) + "\n";
  for (const StagedEntry& entry : entries) {
    text += entry.path.folder ? "D " : entry.in_place ? "K " : "F ";
    text += std::to_string(entry.name.size()) + " ";
    text += entry.name;
    text += '\n';
  }
  if (undo || !new_folders.empty()) {
    text += "folders " + std::to_string(new_folders.size()) + "\n";
    for (const Components& folder : new_folders) {
      const std::string path = joined(folder);
      text += std::to_string(path.size()) + " " + path + "\n";
    }
  }
  text += "end " + hex32(crc_of(text)) + "\n";
  return text;
}

// Reads the journal's text front to back; every step fails on anything unexpected.
class JournalReader {
 public:
  explicit JournalReader(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }
  // A decimal number as the writer writes it: no sign, no leading zero.
  std::optional<std::uint64_t> number() {
    std::uint64_t value = 0;
    const char* begin = text_.data() + at_;
    const auto [end, error] = std::from_chars(begin, text_.data() + text_.size(), value);
    if (error != std::errc() || end == begin) return std::nullopt;
    if (*begin == '0' && end - begin > 1) return std::nullopt;
    at_ += static_cast<std::size_t>(end - begin);
    return value;
  }
  std::optional<std::string_view> bytes(std::uint64_t count) {
    if (count > text_.size() - at_) return std::nullopt;
    std::string_view taken = text_.substr(at_, static_cast<std::size_t>(count));
    at_ += taken.size();
    return taken;
  }
  std::optional<std::string_view> line() {
    const std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view taken = text_.substr(at_, end - at_);
    at_ = end + 1;
    return taken;
  }
  std::size_t position() const { return at_; }
  std::size_t left() const { return text_.size() - at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<Journal> parse_journal(std::string_view text) {
  JournalReader reader(text);
  Journal journal;
  if (!reader.literal(kJournalHead) || !reader.literal("staging ")) return std::nullopt;
  const auto staging = reader.line();
  if (!staging || !is_staging_name(*staging)) return std::nullopt;
  journal.staging = std::string(*staging);
  if (reader.literal("undo ")) {
    const auto undo = reader.number();
    if (!undo || !reader.literal("\n")) return std::nullopt;
    journal.undo = static_cast<std::size_t>(*undo);
  }
  if (!reader.literal("entries ")) return std::nullopt;
  const auto count = reader.number();
  // Every entry takes at least five bytes: a count beyond that is damage, not a reason to reserve.
  if (!count || !reader.literal("\n") || *count > reader.left() / 5) return std::nullopt;
  if (journal.undo && *journal.undo > *count) return std::nullopt;
  journal.entries.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const bool folder = reader.literal("D ");
    const bool in_place = !folder && reader.literal("K ");
    if (!folder && !in_place && !reader.literal("F ")) return std::nullopt;
    const auto length = reader.number();
    if (!length || !reader.literal(" ")) return std::nullopt;
    const auto name = reader.bytes(*length);
    if (!name || !reader.literal("\n")) return std::nullopt;
    std::optional<EntryPath> path = entry_path(*name);
    if (!path || path->folder != folder) return std::nullopt;
    journal.entries.push_back({std::string(*name), std::move(*path), in_place});
  }
  const bool folders_listed = reader.literal("folders ");
  if (journal.undo && !folders_listed) return std::nullopt;
  if (folders_listed) {
    const auto folders = reader.number();
    if (!folders || !reader.literal("\n") || *folders > reader.left() / 3) return std::nullopt;
    for (std::uint64_t i = 0; i < *folders; ++i) {
      const auto length = reader.number();
      if (!length || !reader.literal(" ")) return std::nullopt;
      const auto path = reader.bytes(*length);
      if (!path || !reader.literal("\n")) return std::nullopt;
      if (path->empty()) {
        journal.new_folders.emplace_back();
        continue;
      }
      std::optional<EntryPath> folder = entry_path(*path);
      if (!folder || folder->folder || joined(folder->components) != *path) return std::nullopt;
      journal.new_folders.push_back(std::move(folder->components));
    }
  }
  const std::size_t checked = reader.position();
  if (!reader.literal("end ")) return std::nullopt;
  const auto crc = reader.line();
  if (!crc || *crc != hex32(crc_of(text.substr(0, checked))) || reader.left() != 0) {
    return std::nullopt;
  }
  return journal;
}

// Writes the journal through a temporary file that is flushed and renamed into place.
std::expected<void, IoError> write_journal(const fs::path& path, const std::string& text) {
  return platform::write_file_replacing(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- the moves ------------------------------------------------------------------------------

// The folders that the moves created below the target (and the target itself, when they created
// it), so that a failure can remove them again.
class Changes {
 public:
  explicit Changes(const fs::path& target) : target_(target) {}

  // The number of leading `folders` that are known or found to be folders below the target (not
  // links), stopping at the first that is not.
  std::size_t existing(std::span<const std::string> folders) {
    std::string key;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      key += '/';
      key += folders[i];
      if (known_.contains(key)) continue;
      if (!fs::is_directory(platform::link_status(path_below(target_, folders.first(i + 1))))) {
        return i;
      }
      known_.insert(key);
    }
    return folders.size();
  }
  // After an operation that may have created `folders` from position `first` on: records those
  // that are folders now.
  void created(std::span<const std::string> folders, std::size_t first) {
    std::string key;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      key += '/';
      key += folders[i];
      if (i < first) continue;
      const fs::path path = path_below(target_, folders.first(i + 1));
      if (!fs::is_directory(platform::link_status(path))) return;
      known_.insert(key);
      new_folders_.emplace_back(folders.begin(),
                                folders.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  }
  void target_created() { new_folders_.emplace_back(); }

  // Oldest first; an empty one is the target itself.
  const std::vector<Components>& new_folders() const { return new_folders_; }

  static fs::path backup_path(const fs::path& staging, std::size_t position) {
    return staging / (Staging::file_name(position) + ".old");
  }

 private:
  const fs::path& target_;
  std::unordered_set<std::string> known_;
  std::vector<Components> new_folders_;
};

// The folders that the moves of `entries` need and that `target` does not hold yet (the target
// itself, as an empty path, when it is missing), each before the folders it holds: what an undo
// of the moves after an interruption removes again, where empty.
std::vector<Components> missing_folders(const fs::path& target,
                                        std::span<const StagedEntry> entries) {
  std::vector<Components> missing;
  std::error_code ec;
  const bool no_target = !fs::is_directory(platform::system_path(target), ec);
  if (no_target) missing.emplace_back();
  std::unordered_map<std::string, bool> seen;  // by path: whether it is missing
  for (const StagedEntry& entry : entries) {
    const std::span<const std::string> components = entry.path.components;
    const auto folders = entry.path.folder ? components : components.first(components.size() - 1);
    std::string key;
    bool absent = no_target;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      key += '/';
      key += folders[i];
      if (const auto found = seen.find(key); found != seen.end()) {
        absent = found->second;
        continue;
      }
      const auto path = folders.first(i + 1);
      // Below a missing folder nothing is there to look at.
      absent = absent || !fs::is_directory(platform::link_status(path_below(target, path)));
      seen.emplace(key, absent);
      if (absent) missing.emplace_back(path.begin(), path.end());
    }
  }
  return missing;
}

// Undoes the moves of the first `moved` entries, newest first, as far as they were made: a file
// entry whose staged file is gone has its file moved back there from the target, and then the
// file that it replaced (its backup, when there is one) goes back to its place. Each step looks
// at what is there, so that doing it again after an interruption goes on where it stopped and
// changes nothing that is done. Then the `new_folders` go, newest first, where empty. What
// cannot be undone stays.
void undo_moves(const fs::path& staging, const fs::path& target,
                std::span<const StagedEntry> entries, std::size_t moved,
                std::span<const Components> new_folders, MoveObserver observer) {
  std::size_t undone = 0;
  for (std::size_t k = std::min(moved, entries.size()); k-- > 0;) {
    const StagedEntry& entry = entries[k];
    if (entry.path.folder || entry.in_place) continue;
    const fs::path staged = staging / Staging::file_name(k);
    if (!fs::exists(platform::link_status(staged))) {
      (void)platform::move_file_out_below(target, entry.path.components, staged);
      tell(observer, ++undone);
    }
    const fs::path backup = Changes::backup_path(staging, k);
    if (fs::exists(platform::link_status(backup))) {
      (void)platform::move_file_below(backup, target, entry.path.components);
      tell(observer, ++undone);
    }
  }
  // Only a folder itself, reached through folders: a link to elsewhere that now stands on the
  // way, or in the folder's place, is not followed.
  for (auto it = new_folders.rbegin(); it != new_folders.rend(); ++it) {
    (void)platform::remove_folder_below(target, *it);
  }
}

std::expected<void, IoError> ensure_target(const fs::path& target, Changes& changes) {
  // The target may be a link to a folder elsewhere: that is followed, as the player set it up.
  std::error_code ec;
  if (fs::is_directory(platform::system_path(target), ec)) return {};
  if (auto made = platform::create_folders(target); !made) return made;
  changes.target_created();
  return {};
}

// Puts entry `position` in place, recording what changed.
std::expected<void, IoError> place(const fs::path& staging, const fs::path& target,
                                   std::size_t position, const StagedEntry& entry, Changes& changes,
                                   platform::MovesBelow& moves) {
  const std::span<const std::string> components = entry.path.components;
  if (entry.in_place) return {};
  if (entry.path.folder) {
    const std::size_t existing = changes.existing(components);
    auto made = existing == components.size() ? std::expected<void, IoError>()
                                              : platform::create_folder_below(target, components);
    changes.created(components, existing);
    return made;
  }
  const auto folders = components.first(components.size() - 1);
  const std::size_t existing = changes.existing(folders);
  auto moved_out = moves.move_out(components, Changes::backup_path(staging, position));
  if (!moved_out) return std::unexpected(std::move(moved_out.error()));
  auto moved = moves.move_in(staging / Staging::file_name(position), components);
  changes.created(folders, existing);
  return moved;
}

// Removes a staging folder and everything in it (an old file moved there may be read-only). What
// cannot be removed, such as the file of a program still running from it, stays for the next
// start to remove.
void remove_staging_folder(const fs::path& folder) {
  (void)platform::remove_tree(folder);
}

// Removes the journal and every staging folder beside `target` (and a journal's temporary file).
void remove_leftovers(const fs::path& target, const fs::path& keep) {
  const fs::path folder = target.parent_path();
  (void)platform::remove_path(journal_path(target));
  fs::path temporary = journal_path(target);
  temporary += ".tmp";
  (void)platform::remove_path(temporary);
  std::vector<fs::path> stale;
  auto entries = platform::list_folder(folder);
  for (const platform::FolderEntry& entry :
       entries ? *entries : std::vector<platform::FolderEntry>()) {
    const fs::path path = folder / entry.name;
    if (is_staging_name(support::path_to_utf8(entry.name)) && path != keep) stale.push_back(path);
  }
  for (const fs::path& path : stale) remove_staging_folder(path);
}

// Makes the moves of a forward journal that an interruption left unmade, as `move_staged` makes
// them: an entry whose staged file is gone was moved before; any other has the file it replaces
// moved to its backup first (a move out that the interruption had made already finds nothing
// there). On the first failure the journal turns round and the moves are undone, those made
// before the interruption too, each backup put back; that failure is returned.
std::expected<void, IoError> replay_moves(const fs::path& staging, const fs::path& target,
                                          const Journal& journal, MoveObserver undone) {
  const std::span<const StagedEntry> entries = journal.entries;
  Changes changes(target);
  std::expected<void, IoError> result = ensure_target(target, changes);
  // Undoing looks at what is there: with the target missing, whatever was moved is undone.
  std::size_t tried = entries.size();
  platform::MovesBelow moves(target);
  for (std::size_t i = 0; result && i < entries.size(); ++i) {
    tried = i + 1;
    const StagedEntry& entry = entries[i];
    const bool moved_before = !entry.path.folder && !entry.in_place &&
                              !fs::exists(platform::link_status(staging / Staging::file_name(i)));
    if (moved_before) continue;
    result = place(staging, target, i, entry, changes, moves);
    if (!result) {
      result = std::unexpected(
          std::move(result.error()).about(path_below(target, entry.path.components)));
    }
  }
  if (!result) {
    // The folders that the moves before the interruption created are among those the journal
    // lists as missing before the moves.
    std::vector<Components> new_folders = journal.new_folders;
    new_folders.insert(new_folders.end(), changes.new_folders().begin(),
                       changes.new_folders().end());
    if (write_journal(journal_path(target),
                      journal_text(journal.staging, entries, tried, new_folders))) {
      tell(undone, 0);
    }
    undo_moves(staging, target, entries, tried, new_folders, undone);
  }
  return result;
}

}  // namespace

std::expected<Staging, IoError> Staging::create(const fs::path& target) {
  const fs::path folder = target.parent_path();
  if (auto made = platform::create_folders(folder); !made) return std::unexpected(made.error());
  std::error_code ec;
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = std::string(kStagingPrefix) + hex32(random());
    if (fs::create_directory(platform::system_path(folder / name), ec)) {
      return Staging(folder / name);
    }
    if (ec) return std::unexpected(IoError::from_error_code(ec).about(folder / name));
  }
  return std::unexpected(IoError::os(EEXIST));
}

Staging::Staging(Staging&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}

Staging::~Staging() {
  if (!folder_.empty()) remove_staging_folder(folder_);
}

std::string Staging::file_name(std::size_t position) {
  return std::to_string(position);
}

std::expected<void, IoError> TreeFolders::make(std::span<const std::string> folders) {
  if (folders.empty()) return {};
  std::string key;
  for (const std::string& folder : folders) key += folder + '/';
  std::lock_guard lock(mutex_);
  if (made_.contains(key)) return {};
  auto made = platform::create_folder_below(root_, folders);
  if (made) made_.insert(std::move(key));
  return made;
}

fs::path journal_path(const fs::path& target) {
  return target.parent_path() / kJournalName;
}

std::expected<void, IoError> move_staged(const Staging& staging, const fs::path& target,
                                         std::span<const StagedEntry> entries,
                                         const MoveObservers& observers, const MovesCommit& with) {
  if (with.prepare) {
    if (auto prepared = with.prepare(); !prepared) return prepared;
  }
  // The staged files, and the folder entries that name them, reach the disk before the journal
  // names them; the journal's rename flushes the folder that holds it and the staging folder.
  if (auto flushed = platform::flush_files_in(staging.folder()); !flushed) return flushed;
  if (auto flushed = platform::flush_folder(staging.folder()); !flushed) return flushed;
  const fs::path journal = journal_path(target);
  const std::string staging_name = support::path_to_utf8(staging.folder().filename());
  auto written = write_journal(
      journal, journal_text(staging_name, entries, std::nullopt, missing_folders(target, entries)));
  if (!written) return written;
  tell(observers.moved, 0);

  Changes changes(target);
  std::expected<void, IoError> result = ensure_target(target, changes);
  platform::MovesBelow moves(target);
  std::size_t tried = 0;
  for (std::size_t i = 0; result && i < entries.size(); ++i) {
    tried = i + 1;
    result = place(staging.folder(), target, i, entries[i], changes, moves);
    if (result) tell(observers.moved, i + 1);
  }
  // Every move made: what goes with them is made final, or they are all undone.
  if (result && with.commit) result = with.commit();
  if (!result) {
    // The journal turns round before anything is undone, so that a finish after an interruption
    // goes on undoing instead of making the moves again.
    if (write_journal(journal, journal_text(staging_name, entries, tried, changes.new_folders()))) {
      tell(observers.undone, 0);
    }
    undo_moves(staging.folder(), target, entries, tried, changes.new_folders(), observers.undone);
  }
  (void)platform::remove_path(journal);
  return result;
}

std::expected<void, IoError> move_tree(const Staging& staging, const fs::path& target, bool flush) {
  if (flush) {
    if (auto flushed = platform::flush_files_below(staging.tree()); !flushed) return flushed;
  }
  return platform::rename_file(staging.tree(), target);
}

void finish_staged(const fs::path& target, const fs::path& keep, const MoveObservers& observers) {
  const fs::path journal = journal_path(target);
  if (fs::exists(platform::link_status(journal))) {
    auto text = platform::read_file(journal, platform::kWholeFile);
    std::optional<Journal> read;
    if (text) read = parse_journal(*text);
    const fs::path staging = read ? target.parent_path() / read->staging : fs::path();
    // Files are taken only from a real staging folder, never through a link to elsewhere.
    if (read && read->undo && fs::is_directory(platform::link_status(staging))) {
      undo_moves(staging, target, read->entries, *read->undo, read->new_folders, observers.undone);
    } else if (read && fs::is_directory(platform::link_status(staging))) {
      if (auto replayed = replay_moves(staging, target, *read, observers.undone); !replayed) {
        support::log::note("The interrupted update could not be finished, so it was undone: " +
                           replayed.error().message());
        support::log::note("Failure detail: " + replayed.error().debug().one_line());
      }
    }
  }
  remove_leftovers(target, keep);
}

}  // namespace velmora::logic
