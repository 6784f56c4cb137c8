#include "place/stage.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "place/journal.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/path_text.h"

namespace velmora::logic {

namespace fs = std::filesystem;
using platform::IoError;

namespace {

void tell(MoveObserver observer, std::size_t count) {
  if (observer != nullptr) observer(count);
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
