#include "logic/stage.h"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "support/path_text.h"

namespace velmora::logic {

namespace fs = std::filesystem;
using platform::IoError;

namespace {

constexpr std::string_view kStagingPrefix = ".unpack-";
constexpr std::size_t kStagingDigits = 8;
constexpr std::string_view kJournalName = ".unpack-journal";
constexpr std::string_view kJournalHead = "velmora unpack journal 1\n";

std::atomic<MoveObserver> move_observer{nullptr};

void observe(std::size_t moved) {
  if (MoveObserver observer = move_observer.load()) observer(moved);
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
//   entries N
//   F|D SP length SP name-bytes LF      (N times, in central-directory order)
//   end CRC                              (CRC-32 of everything before this line, hexadecimal)
//
// Names are written byte for byte with their length first, so any byte may appear in them.

struct Journal {
  std::string staging;
  std::vector<StagedEntry> entries;
};

std::string journal_text(std::string_view staging, std::span<const StagedEntry> entries) {
  std::string text(kJournalHead);
  text += "staging ";
  text += staging;
  text += "\nentries " + std::to_string(entries.size()) + "\n";
  for (const StagedEntry& entry : entries) {
    text += entry.path.folder ? "D " : "F ";
    text += std::to_string(entry.name.size()) + " ";
    text += entry.name;
    text += '\n';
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
  std::optional<std::uint64_t> number() {
    std::uint64_t value = 0;
    const char* begin = text_.data() + at_;
    const auto [end, error] = std::from_chars(begin, text_.data() + text_.size(), value);
    if (error != std::errc() || end == begin) return std::nullopt;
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
  if (!reader.literal("entries ")) return std::nullopt;
  const auto count = reader.number();
  // Every entry takes at least five bytes: a count beyond that is damage, not a reason to reserve.
  if (!count || !reader.literal("\n") || *count > reader.left() / 5) return std::nullopt;
  journal.entries.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const bool folder = reader.literal("D ");
    if (!folder && !reader.literal("F ")) return std::nullopt;
    const auto length = reader.number();
    if (!length || !reader.literal(" ")) return std::nullopt;
    const auto name = reader.bytes(*length);
    if (!name || !reader.literal("\n")) return std::nullopt;
    std::optional<EntryPath> path = entry_path(*name);
    if (!path || path->folder != folder) return std::nullopt;
    journal.entries.push_back({std::string(*name), std::move(*path)});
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

// What the moves changed below the target, so that a failure can undo it.
class Changes {
 public:
  Changes(const fs::path& target, const fs::path& staging) : target_(target), staging_(staging) {}

  // The number of leading `folders` that are known or found to be folders below the target (not
  // links), stopping at the first that is not.
  std::size_t existing(std::span<const std::string> folders) {
    std::string key;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      key += '/';
      key += folders[i];
      if (known_.contains(key)) continue;
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(path_below(target_, folders.first(i + 1)), ec))) {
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
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(path, ec))) return;
      known_.insert(key);
      new_folders_.push_back(path);
    }
  }
  void target_created() { target_created_ = true; }

  // The file entry at `position` was put in place, replacing an old file that now lies in the
  // staging folder (`backup`), or none.
  void placed(std::size_t position, std::span<const std::string> components, bool backup) {
    files_.push_back({position, components, backup, true});
  }
  // The file entry at `position` could not be put in place after its old file was moved away.
  void displaced(std::size_t position, std::span<const std::string> components) {
    files_.push_back({position, components, true, false});
  }

  // Undoes everything, newest first: old files back in their places, new files and new folders
  // removed. Best effort: what cannot be undone stays.
  void undo() {
    std::error_code ignored;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (it->backup) {
        (void)platform::move_file_below(backup_path(staging_, it->position), target_,
                                        it->components);
      } else if (it->placed) {
        fs::remove(path_below(target_, it->components), ignored);
      }
    }
    for (auto it = new_folders_.rbegin(); it != new_folders_.rend(); ++it) {
      fs::remove(*it, ignored);
    }
    if (target_created_) fs::remove(target_, ignored);
  }

  static fs::path backup_path(const fs::path& staging, std::size_t position) {
    return staging / (Staging::file_name(position) + ".old");
  }

 private:
  struct File {
    std::size_t position;
    std::span<const std::string> components;
    bool backup;
    bool placed;
  };
  const fs::path& target_;
  const fs::path& staging_;
  std::unordered_set<std::string> known_;
  std::vector<fs::path> new_folders_;
  std::vector<File> files_;
  bool target_created_ = false;
};

std::expected<void, IoError> ensure_target(const fs::path& target, Changes& changes) {
  std::error_code ec;
  // The target may be a link to a folder elsewhere: that is followed, as the player set it up.
  if (fs::is_directory(target, ec)) return {};
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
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
  if (moved) {
    changes.placed(position, components, *moved_out);
  } else if (*moved_out) {
    changes.displaced(position, components);
  }
  return moved;
}

// Removes a staging folder and everything in it. An old file moved there may be read-only, which
// Windows does not delete: such files are made writable first (a link is left as it is).
void remove_staging_folder(const fs::path& folder) {
  std::error_code ec;
  const bool real_folder = fs::is_directory(fs::symlink_status(folder, ec));
  for (fs::directory_iterator it(folder, ec), end; real_folder && !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::regular) {
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(folder, ec);
}

// Removes the journal and every staging folder beside `target` (and a journal's temporary file).
void remove_leftovers(const fs::path& target, const fs::path& keep) {
  const fs::path folder = target.parent_path();
  std::error_code ignored;
  fs::remove(journal_path(target), ignored);
  fs::path temporary = journal_path(target);
  temporary += ".tmp";
  fs::remove(temporary, ignored);
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_staging_name(support::path_to_utf8(it->path().filename())) && it->path() != keep) {
      stale.push_back(it->path());
    }
  }
  for (const fs::path& path : stale) remove_staging_folder(path);
}

}  // namespace

std::expected<Staging, IoError> Staging::create(const fs::path& target) {
  const fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = std::string(kStagingPrefix) + hex32(random());
    if (fs::create_directory(folder / name, ec)) return Staging(folder / name);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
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
                                         std::span<const StagedEntry> entries) {
  // The staged files reach the disk before the journal names them.
  if (auto flushed = platform::flush_files_in(staging.folder()); !flushed) return flushed;
  const fs::path journal = journal_path(target);
  auto written = write_journal(
      journal, journal_text(support::path_to_utf8(staging.folder().filename()), entries));
  if (!written) return written;
  observe(0);

  Changes changes(target, staging.folder());
  std::expected<void, IoError> result = ensure_target(target, changes);
  platform::MovesBelow moves(target);
  for (std::size_t i = 0; result && i < entries.size(); ++i) {
    result = place(staging.folder(), target, i, entries[i], changes, moves);
    if (result) observe(i + 1);
  }
  if (!result) changes.undo();
  std::error_code ignored;
  fs::remove(journal, ignored);
  return result;
}

std::expected<void, IoError> move_tree(const Staging& staging, const fs::path& target, bool flush) {
  if (flush) {
    if (auto flushed = platform::flush_files_below(staging.tree()); !flushed) return flushed;
  }
  std::error_code ec;
  fs::rename(staging.tree(), target, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

void finish_staged(const fs::path& target, const fs::path& keep) {
  std::error_code ec;
  const fs::path journal = journal_path(target);
  if (fs::exists(fs::symlink_status(journal, ec))) {
    auto file = platform::File::open_read(journal);
    std::optional<Journal> read;
    if (file) {
      std::string text;
      char buffer[1 << 16];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, file->stream())) > 0) text.append(buffer, n);
      if (!std::ferror(file->stream())) read = parse_journal(text);
    }
    const fs::path staging = read ? target.parent_path() / read->staging : fs::path();
    // Files are taken only from a real staging folder, never through a link to elsewhere.
    if (read && fs::is_directory(fs::symlink_status(staging, ec))) {
      Changes changes(target, staging);
      if (ensure_target(target, changes)) {
        for (std::size_t i = 0; i < read->entries.size(); ++i) {
          const StagedEntry& entry = read->entries[i];
          if (entry.path.folder) {
            (void)platform::create_folder_below(target, entry.path.components);
            continue;
          }
          const fs::path staged = staging / Staging::file_name(i);
          if (fs::exists(fs::symlink_status(staged, ec))) {
            (void)platform::move_file_below(staged, target, entry.path.components);
          }
        }
      }
    }
  }
  remove_leftovers(target, keep);
}

void set_move_observer(MoveObserver observer) {
  move_observer.store(observer);
}

}  // namespace velmora::logic
