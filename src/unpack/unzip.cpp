#include "unpack/unzip.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/executor.h"
#include "core/work_queue.h"
#include "place/space.h"
#include "place/stage.h"
#include "support/path_text.h"
#include "unpack/libzip_archive.h"
#include "unpack/unpack_ahead.h"
#include "unpack/unpack_plan.h"
#include "unpack/write_behind.h"
#include "zip/central_directory.h"
#include "zip/zip_layout.h"

namespace velmora::logic {

using platform::IoError;

namespace {

using libzip::Archive;
using libzip::Buffers;
using libzip::zip_failure;
using libzip::zip_failure_code;

// Archives whose content is at least this large are unpacked by two workers.
constexpr std::uint64_t kParallelSize = std::uint64_t{16} << 20;
using Output = WriteBehind::Output;

// Writes a file entry to its own new file `path` in the staging folder, through `writer`; a
// failure is recorded in `failures` (by the worker or, for a write, by the writer).
void stage_entry(zip_t* archive, std::size_t position, const Planned& entry,
                 const std::filesystem::path& path, Buffers& buffers, WriteBehind& writer,
                 WriteBehind::Failures& failures) {
  // The staging folder is new and ours: each file is created there in one step.
  auto file = platform::create_new_file(path, entry.mode);
  if (!file) {
    failures.set(position, std::move(file.error()));
    return;
  }
  Output out(writer, position, std::move(*file));
  auto copied = libzip::copy_entry(archive, entry.index, out, buffers);
  out.finish();
  if (!copied) failures.set(position, std::move(copied.error()));
}

// Matches what was unpacked ahead to the planned `entries`: a file entry takes one when the
// central directory names it at its local header's offset, with its name, method, sizes and
// CRC-32, and no other entry took it. Takes nothing unless every one is taken; adds the sizes of
// those taken to `size`.
bool take_ahead(const UnpackedAhead& ahead, std::span<const zip::Entry> directory,
                std::span<const StagedEntry> entries, std::span<const AheadEntry*> early,
                std::uint64_t& size) {
  if (ahead.entries.empty() || directory.size() < entries.size()) return false;
  std::unordered_map<std::uint64_t, const AheadEntry*> at_offset;
  for (const AheadEntry& entry : ahead.entries) at_offset.emplace(entry.offset, &entry);
  std::uint64_t taken_size = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].path.folder) continue;
    const zip::Entry& record = directory[i];
    const auto found = at_offset.find(record.local_offset);
    if (found == at_offset.end()) continue;
    const AheadEntry& entry = *found->second;
    if (record.name != entry.name || entries[i].name != entry.name ||
        (record.flags & zip::kEncryptedFlag) != 0 || record.method != entry.method ||
        record.compressed != entry.compressed || record.uncompressed != entry.size ||
        record.crc != entry.crc) {
      continue;
    }
    early[i] = &entry;
    taken_size += entry.size;
    at_offset.erase(found);
  }
  if (!at_offset.empty()) {
    std::ranges::fill(early, nullptr);
    return false;
  }
  size += taken_size;
  return true;
}

// Puts each file unpacked ahead where this unpack writes that entry (at its path in the `tree`
// when the tree holds it, else under its position's name in the staging folder) and gives it its
// entry's mode.
std::expected<void, IoError> place_ahead(const Staging& staging, TreeFolders* tree,
                                         std::span<const StagedEntry> entries,
                                         std::span<const Planned> plan,
                                         std::span<const std::uint8_t> superseded,
                                         std::span<const AheadEntry* const> early) {
  const std::filesystem::path& folder = staging.folder();
  const auto in_tree = [&](std::size_t i) { return tree != nullptr && superseded[i] == 0; };
  const auto place = [&](std::size_t i) {
    return in_tree(i) ? path_below(staging.tree(), entries[i].path.components)
                      : folder / Staging::file_name(i);
  };
  const auto aside = [&](std::size_t i) { return folder / ("moving-" + Staging::file_name(i)); };
  // Those in another place are first moved aside, so that none lands on one still to move.
  std::vector<std::size_t> moving;
  for (std::size_t i = 0; i < early.size(); ++i) {
    if (early[i] == nullptr) continue;
    const AheadEntry& entry = *early[i];
    const std::filesystem::path from =
        entry.in_tree ? path_below(staging.tree(), entry.path.components) : folder / entry.staged;
    if (from == place(i)) continue;
    if (auto moved = platform::rename_file(from, aside(i)); !moved) return moved;
    moving.push_back(i);
  }
  for (const std::size_t i : moving) {
    if (in_tree(i)) {
      const std::span<const std::string> components = entries[i].path.components;
      if (auto made = tree->make(components.first(components.size() - 1)); !made) return made;
    }
    if (auto moved = platform::rename_file(aside(i), place(i)); !moved) return moved;
  }
  for (std::size_t i = 0; i < early.size(); ++i) {
    if (early[i] == nullptr || plan[i].mode == kDefaultFileMode) continue;
    if (auto set = platform::set_file_mode(place(i), plan[i].mode); !set) return set;
  }
  return {};
}

// Opens another handle on the same archive, for a second worker; none when there is none.
using Reopen = std::function<std::optional<Archive>()>;

// Where the unpack writes: a staging folder beside the target (the one of the unpack ahead when
// its entries are taken: `early`, by their place in the plan), and the tree in it when the
// entries form one. `left_size` is what remains to be unpacked.
struct Destination {
  std::optional<Staging> staging;
  std::optional<TreeFolders> tree;
  std::vector<const AheadEntry*> early;
  std::uint64_t left_size = 0;
};

std::expected<void, IoError> prepare_destination(
    Destination& into, const Plan& plan, const std::filesystem::path& target, UnpackedAhead* ahead,
    std::span<const zip::Entry> directory, bool as_tree, std::span<const std::uint8_t> superseded) {
  // The entries unpacked while the archive downloaded: all of them or none.
  into.early.assign(plan.planned.size(), nullptr);
  std::uint64_t early_size = 0;
  if (ahead != nullptr && take_ahead(*ahead, directory, plan.entries, into.early, early_size)) {
    into.staging.emplace(std::move(ahead->staging));
    ahead->taken = true;
  }
  into.left_size = plan.total_size - early_size;

  // What an interrupted unpack left goes first; then there must be room for every file.
  finish_staged(target, into.staging ? into.staging->folder() : std::filesystem::path());
  if (auto room = check_free_space(target.parent_path(), into.left_size); !room) {
    return std::unexpected(std::move(room.error()));
  }
  if (!into.staging) {
    auto created = Staging::create(target);
    if (!created) return std::unexpected(std::move(created.error()));
    into.staging.emplace(std::move(*created));
  }
  if (as_tree) {
    const std::string name = support::path_to_utf8(into.staging->tree().filename());
    if (auto made = platform::create_folder_below(into.staging->folder(), {&name, 1}); !made) {
      return std::unexpected(std::move(made.error()));
    }
    into.tree.emplace(into.staging->tree());
  }
  if (auto placed = place_ahead(*into.staging, into.tree ? &*into.tree : nullptr, plan.entries,
                                plan.planned, superseded, into.early);
      !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return {};
}

// Unpacks every entry not taken from the unpack ahead into `into`; the entries left in place
// (1), or the first failure.
std::expected<std::vector<std::uint8_t>, IoError> unpack_entries(
    zip_t* archive, const Reopen& reopen, const Plan& plan, Destination& into,
    std::span<const std::uint8_t> superseded, const std::filesystem::path& target) {
  const std::span<const Planned> planned = plan.planned;
  const std::span<const StagedEntry> entries = plan.entries;
  const std::span<const AheadEntry* const> early = into.early;
  Staging& staging = *into.staging;
  const std::filesystem::path& staged = staging.folder();
  std::optional<TreeFolders>& tree = into.tree;
  const std::uint64_t left_size = into.left_size;
  // Workers take the next entry in order and hand its bytes to the writer, which writes them to
  // a file in the staging folder. After the first failure no entry is taken any more, so every
  // entry before the failing one is finished.
  core::WorkQueue<std::size_t> order;
  for (std::size_t i = 0; i < planned.size(); ++i) order.push(i);
  order.close();
  WriteBehind::Failures failures(planned.size());
  // Bytes, not a vector<bool>: two workers write their own elements at once.
  std::vector<std::uint8_t> in_place(planned.size(), 0);
  const bool cores = std::thread::hardware_concurrency() > 1;
  // A large archive is inflated by two workers, each with a handle of its own.
  std::optional<Archive> second;
  if (reopen && cores && left_size >= kParallelSize) second = reopen();
  // A small archive is unpacked by its one worker, which writes its files itself.
  const bool behind = cores && left_size >= kParallelSize;
  FlushSteps flush_steps(staged);
  WriteBehind writer(failures, second ? 2 : 1, behind, &flush_steps);
  auto work = [&](zip_t* handle) {
    Buffers buffers;
    while (!failures.any()) {
      const std::optional<std::size_t> next = order.pop();
      if (!next) break;
      const std::size_t i = *next;
      if (early[i] != nullptr) continue;
      if (tree) {
        const std::span<const std::string> components = entries[i].path.components;
        auto made = tree->make(entries[i].path.folder ? components
                                                      : components.first(components.size() - 1));
        if (!made) {
          failures.set(i, std::move(made.error()));
        } else if (!entries[i].path.folder) {
          stage_entry(handle, i, planned[i],
                      superseded[i] != 0 ? staged / Staging::file_name(i)
                                         : path_below(staging.tree(), components),
                      buffers, writer, failures);
        }
        continue;
      }
      if (entries[i].path.folder) continue;
      if (planned[i].reusable) {
        in_place[i] = 1;
        continue;
      }
      stage_entry(handle, i, planned[i], staged / Staging::file_name(i), buffers, writer, failures);
    }
    writer.worker_done();
  };

  std::vector<std::function<void()>> workers{[&] { work(archive); }};
  if (second) workers.emplace_back([&] { work(second->get()); });
  // The writer runs beside the workers (on one core it would run after them: it writes at once).
  if (behind) workers.emplace_back([&] { writer.run(); });
  core::run_in_parallel(workers);

  // A staged file stands for the client's: the player is told of that one.
  if (auto failure = failures.first()) {
    auto& [entry, error] = *failure;
    return std::unexpected(
        std::move(error).standing_for(path_below(target, entries[entry].path.components)));
  }
  return in_place;
}

std::expected<void, IoError> unpack(zip_t* archive, const Reopen& reopen,
                                    const std::filesystem::path& target,
                                    const UnzipOptions& options,
                                    std::span<const zip::Entry> directory) {
  auto plan = read_plan(archive);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->planned.empty()) {
    if (plan->failure) return std::unexpected(std::move(*plan->failure));
    return {};
  }
  mark_held(*plan, options.held);
  std::vector<std::uint8_t> superseded(plan->entries.size(), 0);
  const bool as_tree = unpack_as_tree(plan->entries, target, superseded);
  Destination into;  // not movable: its tree holds a lock
  if (auto prepared =
          prepare_destination(into, *plan, target, options.ahead, directory, as_tree, superseded);
      !prepared) {
    return prepared;
  }
  auto in_place = unpack_entries(archive, reopen, *plan, into, superseded, target);
  if (!in_place) return std::unexpected(std::move(in_place.error()));
  if (plan->failure) return std::unexpected(std::move(*plan->failure));

  Staging& staging = *into.staging;
  if (into.tree) {
    if (options.with.prepare) {
      if (auto prepared = options.with.prepare(); !prepared) return prepared;
    }
    if (options.flush_later == nullptr) {
      if (auto moved = move_tree(staging, target); !moved) return moved;
      if (!options.with.commit) return {};
      auto committed = options.with.commit();
      // Taken back whole: nothing stood at `target` before.
      if (!committed) (void)platform::rename_file(target, staging.tree());
      return committed;
    }
    if (auto moved = move_tree(staging, target, false); !moved) return moved;
    *options.flush_later = [target] { return platform::flush_files_below(target); };
    return {};
  }
  for (std::size_t i = 0; i < plan->entries.size(); ++i) {
    plan->entries[i].in_place = (*in_place)[i] != 0;
  }
  return move_staged(staging, target, plan->entries, options.moves, options.with);
}

}  // namespace

std::expected<void, IoError> unzip(platform::File archive, const std::filesystem::path& target,
                                   const UnzipOptions& options) {
  if (archive.stream() == nullptr) return std::unexpected(IoError::os(EBADF));
  auto size = archive.size();
  if (!size) return std::unexpected(std::move(size.error()));
  // An empty file would open as an empty archive.
  if (*size == 0) return std::unexpected(zip_failure_code(ZIP_ER_NOZIP));
  auto opened = libzip::open_archive(archive, *size);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Reopen reopen = [&archive, &size]() -> std::optional<Archive> {
    auto again = libzip::open_archive(archive, *size);
    if (!again) return std::nullopt;
    return std::move(*again);
  };
  // Every reading of the archive must give the same entries: where the hand reading (which the
  // unpack while downloading and the delta rely on) finds more than one archive in these bytes,
  // or another one than libzip does, the archive is damaged.
  std::vector<zip::Entry> directory;
  if (auto read = read_central_directory(archive, *size)) {
    if (!libzip::readers_agree(opened->get(), read->entries)) {
      return std::unexpected(zip_failure_code(ZIP_ER_INCONS));
    }
    directory = std::move(read->entries);
  } else if (read.error() == DirectoryFault::Ambiguous) {
    return std::unexpected(zip_failure_code(ZIP_ER_INCONS));
  }
  return unpack(opened->get(), reopen, target, options, directory);
}

}  // namespace velmora::logic
