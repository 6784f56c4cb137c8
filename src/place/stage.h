#pragma once

// Putting an unpacked package in place. Every file is first unpacked into a staging folder beside
// the target folder (on the same file system); only when all of them are there does a journal
// beside the target list the moves, and then each file is renamed into the target. A failure
// before or during the moves leaves the target as it was; moves that a crash interrupted are
// finished from the journal at the next start.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

#include "platform/io_error.h"
#include "zip/entry_name.h"

namespace velmora::logic {

/// One entry of a package, in central-directory order, as the moves need it: a file entry's data
/// waits in the staging folder under the entry's position in the list.
struct StagedEntry {
  std::string name;  // the entry's name as the archive stores it, byte for byte
  EntryPath path;
  bool in_place = false;  // a file entry that the target already holds: nothing to move
};

/// A staging folder `.unpack-XXXXXXXX` (eight hexadecimal digits, at random) beside a target
/// folder; removed with everything in it when its owner is destroyed.
class Staging {
 public:
  /// Creates a new staging folder beside `target`, creating the folder that holds `target` when
  /// it is missing. Returns the operating-system error.
  static std::expected<Staging, platform::IoError> create(const std::filesystem::path& target);

  Staging(Staging&& other) noexcept;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  const std::filesystem::path& folder() const { return folder_; }
  /// Where a package for a target that does not exist yet may be unpacked as it will stand:
  /// `tree` in the staging folder (not created here).
  std::filesystem::path tree() const { return folder_ / "tree"; }
  /// The name below `folder()` of the file entry at `position`.
  static std::string file_name(std::size_t position);

 private:
  explicit Staging(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

/// The folders made so far below a tree in a staging folder, for threads that make them at once.
class TreeFolders {
 public:
  explicit TreeFolders(std::filesystem::path root) : root_(std::move(root)) {}
  /// Creates `root` / `folders`... as `platform::create_folder_below` does, once.
  std::expected<void, platform::IoError> make(std::span<const std::string> folders);

 private:
  std::filesystem::path root_;
  std::mutex mutex_;
  std::unordered_set<std::string> made_;
};

/// Who is told of the moves into a target as they are made: `moved` once the journal is written
/// (with 0) and after each entry's move (with the number of entries moved so far); `undone` once
/// the journal says that the moves are undone (with 0) and after each file moved back (with the
/// number moved back so far). For a program that must see where it stands, such as one that ends
/// itself between two moves to show what the next start finishes.
using MoveObserver = void (*)(std::size_t count);
struct MoveObservers {
  MoveObserver moved = nullptr;
  MoveObserver undone = nullptr;
};

/// What is made final together with the moves into a target (the record that names its files):
/// `prepare` once every file is staged, before anything is moved, and `commit` after the last
/// move, before the moves count as made. A failure of either is the moves' failure: nothing is
/// moved, or every move is undone. Either may be empty.
struct MovesCommit {
  std::function<std::expected<void, platform::IoError>()> prepare;
  std::function<std::expected<void, platform::IoError>()> commit;
};

/// The journal of the moves into `target`: `.unpack-journal` beside it.
std::filesystem::path journal_path(const std::filesystem::path& target);

/// Moves the staged `entries` into `target`: writes the journal (to a temporary file, flushed,
/// then renamed), then takes the entries in order: a folder entry's folders are created, a file
/// entry's staged file is renamed to its place (its folders created, an existing file or link of
/// that name replaced whole), so a later entry for one path replaces an earlier one; files of
/// `target` that no entry names stay. `target` itself is created when it is missing. Then the
/// journal is removed. On the first failure the journal is first rewritten to say that the moves
/// are being undone, then every change made to `target` is undone (replaced files come back, new
/// files and folders go) and that failure is returned. The staged files and the folders that
/// hold them and the journal are flushed to the disk before the journal is relied on. Nothing
/// outside `target` and the staging folder is touched; no link below `target` is followed.
/// `observers` are told of each step; `with` is prepared first and committed after the last move.
std::expected<void, platform::IoError> move_staged(const Staging& staging,
                                                   const std::filesystem::path& target,
                                                   std::span<const StagedEntry> entries,
                                                   const MoveObservers& observers = {},
                                                   const MovesCommit& with = {});

/// Puts the staging folder's `tree()` in place as `target`, which must not exist: makes every
/// file below it durable, then renames the folder to `target` in one step; with `flush` false the
/// flush is left to the caller, to be done before anything relies on the files. A failure leaves
/// no `target`. Returns the operating-system error.
std::expected<void, platform::IoError> move_tree(const Staging& staging,
                                                 const std::filesystem::path& target,
                                                 bool flush = true);

/// Finishes what a crash left beside `target` in the direction its journal names: the moves that
/// it lists and that have not been made yet, as `move_staged` makes them (on the first failure
/// the journal turns round and every move is undone, those made before the crash too, and the
/// failure is logged), or, for a journal that says the moves were being undone, the rest of that
/// undo; then removes the journal and every staging folder beside `target`. A journal that cannot
/// be read whole (damaged, cut short, naming a path outside `target`) moves nothing and is removed
/// too. Doing it again changes nothing. The staging folder `keep`, when given, stays.
/// `observers.undone` is told of an undo's steps as `move_staged` tells them.
void finish_staged(const std::filesystem::path& target, const std::filesystem::path& keep = {},
                   const MoveObservers& observers = {});

}  // namespace velmora::logic
