#include "logic/unpack/unzip.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/executor.h"
#include "logic/place/space.h"
#include "logic/place/stage.h"
#include "logic/unpack/entry_stream.h"
#include "logic/unpack/unpack_ahead.h"
#include "logic/unpack/write_behind.h"
#include "logic/zip/zip_layout.h"
#include "support/path_text.h"

namespace velmora::logic {

using platform::IoError;

namespace {

// Small enough to stay in the processor's cache between reading and writing.
// Archives whose content is at least this large are unpacked by two workers.
constexpr std::uint64_t kParallelSize = std::uint64_t{16} << 20;
constexpr std::size_t kCompressedBufferSize = std::size_t{256} << 10;
// Archives with more file entries than this for a new target are unpacked as a tree.
constexpr std::ptrdiff_t kManyFiles = 64;

IoError zip_failure(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    return IoError::os(zip_error_code_system(error));
  }
  return IoError::custom(platform::ErrorKind::InvalidData, zip_error_strerror(error));
}

IoError zip_failure_code(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  IoError failure = zip_failure(&error);
  zip_error_fini(&error);
  return failure;
}

IoError zip_failure(zip_t* archive) {
  return zip_failure(zip_get_error(archive));
}

IoError zip_failure(zip_file_t* file) {
  return zip_failure(zip_file_get_error(file));
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// A libzip source over an open archive file. Each source keeps its own position and reads at
// explicit offsets, so two sources over one file serve two workers at once. Small reads (libzip
// reads each entry's local header in pieces, and small entries are small) are served from a
// read-ahead window, so that an archive of many small files costs few system calls.
struct FileSource {
  static constexpr std::size_t kWindow = std::size_t{256} << 10;
  FileSource(const platform::File* file, std::uint64_t size) : file(file), size(size) {}
  const platform::File* file;
  std::uint64_t size;
  std::uint64_t position = 0;
  zip_error_t error{};
  std::vector<std::uint8_t> window;
  std::uint64_t window_start = 0;
  std::size_t window_size = 0;

  // Reads up to `length` bytes at the position into `data`; the count, or -1 with `error` set.
  zip_int64_t read(std::uint8_t* data, std::uint64_t length) {
    if (position >= size) return 0;
    const std::uint64_t wanted = std::min<std::uint64_t>(length, size - position);
    if (wanted == 0) return 0;
    if (position < window_start || position + wanted > window_start + window_size) {
      if (wanted >= kWindow / 2) return read_at(position, {data, wanted}, true);
      window.resize(kWindow);
      const std::uint64_t fill = std::min<std::uint64_t>(kWindow, size - position);
      window_size = 0;
      const zip_int64_t got = read_at(position, {window.data(), fill}, false);
      if (got < 0) return got;
      window_start = position;
      window_size = static_cast<std::size_t>(got);
      if (window_size == 0) return 0;
    }
    const std::size_t offset = static_cast<std::size_t>(position - window_start);
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(wanted, window_size - offset));
    std::memcpy(data, window.data() + offset, count);
    position += count;
    return static_cast<zip_int64_t>(count);
  }

  zip_int64_t read_at(std::uint64_t at, std::span<std::uint8_t> into, bool advance) {
    auto read = file->read_at(at, into);
    if (!read) {
      zip_error_set(&error, ZIP_ER_READ, read.error().os_code().value_or(EIO));
      return -1;
    }
    if (advance) position += *read;
    return static_cast<zip_int64_t>(*read);
  }
};

zip_int64_t read_file_source(void* state, void* data, zip_uint64_t length,
                             zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return source->read(static_cast<std::uint8_t*>(data), length);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = source->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t at = zip_source_seek_compute_offset(source->position, source->size, data,
                                                            length, &source->error);
      if (at < 0) return -1;
      source->position = static_cast<std::uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source->position);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Opens an archive over `source`, which it takes over (also on failure).
std::expected<Archive, IoError> open_archive(zip_source_t* source) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    IoError failure = zip_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// Reads `into.size()` bytes of `file` at `at`; false when they cannot all be read.
bool read_exact(const platform::File& file, std::uint64_t at, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    auto got = file.read_at(at, into);
    if (!got || *got == 0) return false;
    at += *got;
    into = into.subspan(*got);
  }
  return true;
}

// Opens an archive over `file` of `size` bytes; `file` must outlive it.
std::expected<Archive, IoError> open_archive(const platform::File& file, std::uint64_t size) {
  auto* state = new FileSource(&file, size);
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(read_file_source, state, &error);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
    IoError failure = zip_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return open_archive(source);
}

// Whether libzip's reading of `archive` is the hand reading `directory`: as many entries, and
// each with the same name (its bytes), method, sizes and CRC-32.
bool readers_agree(zip_t* archive, std::span<const zip::Entry> directory) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != directory.size()) return false;
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const zip::Entry& entry = directory[i];
    const char* name = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    zip_stat_t stat;
    constexpr zip_uint64_t kCompared =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if (name == nullptr || entry.name != name || zip_stat_index(archive, i, 0, &stat) != 0 ||
        (stat.valid & kCompared) != kCompared || stat.size != entry.uncompressed ||
        stat.comp_size != entry.compressed || stat.crc != entry.crc ||
        stat.comp_method != entry.method) {
      return false;
    }
  }
  return true;
}

// The buffers of one worker: compressed data read from the archive and the inflater's state
// (tables and window, reused from entry to entry). Decompressed data goes straight into the blocks
// of the write-behind.
struct Buffers {
  std::vector<std::uint8_t> in;
  std::unique_ptr<inflate_state> inflater;
};

using Output = WriteBehind::Output;

// Takes decompressed data and drops it: for checking an entry without writing it.
struct Discard {
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kCompressedBufferSize);
  std::span<std::uint8_t> space() { return buffer; }
  void commit(std::size_t /*count*/) {}
};

// The general path: libzip decompresses and checks the CRC-32 when the data has been read to its
// end. Used for the methods that the fast path below does not handle (bzip2).
// Output beyond the declared `size` ends the entry as inconsistent, before it reaches the disk.
template <class Out>
std::expected<void, IoError> copy_decompressed(zip_t* archive, zip_uint64_t index,
                                               std::uint64_t size, Out& out) {
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(zip_failure(archive));
  std::uint64_t produced = 0;
  for (;;) {
    const std::span<std::uint8_t> space = within_room(out.space(), size - produced);
    zip_int64_t n = zip_fread(entry.get(), space.data(), space.size());
    if (n < 0) return std::unexpected(zip_failure(entry.get()));
    if (n == 0) return {};
    produced += static_cast<std::uint64_t>(n);
    if (produced > size) return std::unexpected(zip_failure_code(ZIP_ER_INCONS));
    out.commit(static_cast<std::size_t>(n));
  }
}

// The fast path for stored and Deflate entries: libzip finds and checks the entry and hands over
// its raw data; ISA-L inflates it in large pieces, computing the CRC-32 as it goes, and the CRC-32
// and size are checked here against the central directory.
template <class Out>
std::expected<void, IoError> copy_raw(zip_t* archive, const zip_stat_t& stat, Out& out,
                                      Buffers& buffers) {
  Entry entry(zip_fopen_index(archive, stat.index, ZIP_FL_COMPRESSED));
  if (!entry) return std::unexpected(zip_failure(archive));
  const auto read = [&entry](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
    const zip_int64_t n = zip_fread(entry.get(), into.data(), into.size());
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  };
  auto streamed = copy_stream(stat.comp_method == ZIP_CM_STORE, read, out, buffers.in,
                              buffers.inflater, stat.size);
  if (!streamed) {
    switch (streamed.error()) {
      case StreamFault::Read:
        return std::unexpected(zip_failure(entry.get()));
      case StreamFault::Truncated:
        return std::unexpected(zip_failure_code(ZIP_ER_EOF));
      case StreamFault::Damaged:
        return std::unexpected(zip_failure_code(ZIP_ER_COMPRESSED_DATA));
      case StreamFault::TooLong:
        return std::unexpected(zip_failure_code(ZIP_ER_INCONS));
    }
  }
  const std::uint64_t produced = streamed ? streamed->size : 0;
  const std::uint32_t crc = streamed ? streamed->crc : 0;
  if (produced != stat.size) return std::unexpected(zip_failure_code(ZIP_ER_INCONS));
  if (crc != stat.crc) return std::unexpected(zip_failure_code(ZIP_ER_CRC));
  return {};
}

template <class Out>
std::expected<void, IoError> copy_entry(zip_t* archive, zip_uint64_t index, Out& out,
                                        Buffers& buffers) {
  if (buffers.in.empty()) buffers.in.resize(kCompressedBufferSize);
  zip_stat_t stat;
  if (zip_stat_index(archive, index, 0, &stat) != 0) return std::unexpected(zip_failure(archive));
  constexpr zip_uint64_t kNeeded = ZIP_STAT_INDEX | ZIP_STAT_SIZE | ZIP_STAT_CRC |
                                   ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  const bool raw = (stat.valid & kNeeded) == kNeeded && stat.encryption_method == ZIP_EM_NONE &&
                   (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE);
  if (raw) return copy_raw(archive, stat, out, buffers);
  // Without a declared size there is nothing to hold the output to.
  if ((stat.valid & ZIP_STAT_SIZE) == 0) return std::unexpected(zip_failure_code(ZIP_ER_INCONS));
  return copy_decompressed(archive, index, stat.size, out);
}

// One entry to unpack, in central-directory order.
struct Planned {
  zip_uint64_t index = 0;
  std::uint32_t mode = kDefaultFileMode;
  // The target may already hold this file entry: its size and CRC-32.
  bool reusable = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// Whether the file at `components` below `target` already holds `entry`'s data: a regular file
// reached through no link, with no other hard link, the mode the unpack would give it, the
// entry's size and its CRC-32.
bool holds_entry(const std::filesystem::path& target, std::span<const std::string> components,
                 std::uint32_t mode, std::uint64_t size, std::uint32_t crc,
                 std::vector<std::uint8_t>& buffer) {
  auto file = platform::File::open_read_below(target, components);
  if (!file || !file->made_with_mode(mode)) return false;
  auto held = file->size();
  if (!held || *held != size) return false;
  if (buffer.empty()) buffer.resize(kCompressedBufferSize);
  std::uint32_t found = 0;
  for (std::uint64_t at = 0; at < size;) {
    auto count = file->read_at(at, buffer);
    if (!count || *count == 0) return false;
    found = crc32_gzip_refl(found, buffer.data(), *count);
    at += *count;
  }
  return found == crc;
}

// A path's key: its components joined, each followed by '/'; with `fold`, ASCII letters in lower
// case (for finding entries that land on one file where a file system may not tell them apart).
std::string path_key(std::span<const std::string> components, bool fold = true) {
  std::string key;
  for (const std::string& component : components) {
    for (char c : component) {
      key += fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    key += '/';
  }
  return key;
}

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
  auto copied = copy_entry(archive, entry.index, out, buffers);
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
  const auto rename = [](const std::filesystem::path& from,
                         const std::filesystem::path& to) -> std::expected<void, IoError> {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    return {};
  };
  // Those in another place are first moved aside, so that none lands on one still to move.
  std::vector<std::size_t> moving;
  for (std::size_t i = 0; i < early.size(); ++i) {
    if (early[i] == nullptr) continue;
    const AheadEntry& entry = *early[i];
    const std::filesystem::path from =
        entry.in_tree ? path_below(staging.tree(), entry.path.components) : folder / entry.staged;
    if (from == place(i)) continue;
    if (auto moved = rename(from, aside(i)); !moved) return moved;
    moving.push_back(i);
  }
  for (const std::size_t i : moving) {
    if (in_tree(i)) {
      const std::span<const std::string> components = entries[i].path.components;
      if (auto made = tree->make(components.first(components.size() - 1)); !made) return made;
    }
    if (auto moved = rename(aside(i), place(i)); !moved) return moved;
  }
  for (std::size_t i = 0; i < early.size(); ++i) {
    if (early[i] == nullptr || plan[i].mode == kDefaultFileMode) continue;
    if (auto set = platform::set_file_mode(place(i), plan[i].mode); !set) return set;
  }
  return {};
}

// Opens another handle on the same archive, for a second worker; none when there is none.
using Reopen = std::function<std::optional<Archive>()>;

std::expected<void, IoError> unpack(zip_t* archive, const Reopen& reopen,
                                    const std::filesystem::path& target,
                                    const UnzipOptions& options,
                                    std::span<const zip::Entry> directory) {
  const std::span<const HeldFile> held = options.held;
  FlushLater* const flush_later = options.flush_later;
  UnpackedAhead* const ahead = options.ahead;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return std::unexpected(zip_failure(archive));

  // The entries up to the first one that cannot be written at all: a name that leaves the
  // target, or a directory record that cannot be read. That one's error ends the step once the
  // entries before it have been unpacked and checked, so the earliest fault is the one reported.
  std::vector<Planned> plan;
  std::vector<StagedEntry> entries;
  std::optional<IoError> plan_failure;
  std::uint64_t total_size = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) {
      plan_failure = zip_failure(archive);
      break;
    }
    std::string name(raw_name);
    auto path = check_entry_name(name);
    if (!path) {
      plan_failure = IoError::custom(platform::ErrorKind::InvalidInput,
                                     invalid_entry_name(name, path.error()));
      break;
    }
    Planned entry{index, kDefaultFileMode};
    if (!path->folder) {
      zip_uint8_t system = 0;
      zip_uint32_t attributes = 0;
      zip_stat_t stat;
      if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 ||
          zip_stat_index(archive, index, 0, &stat) != 0) {
        plan_failure = zip_failure(archive);
        break;
      }
      entry.mode = entry_mode(system, attributes);
      // Sizes that add up beyond what a number holds need more room than any disk has.
      if ((stat.valid & ZIP_STAT_SIZE) != 0) {
        total_size = stat.size > UINT64_MAX - total_size ? UINT64_MAX : total_size + stat.size;
      }
      entry.reusable =
          (stat.valid & (ZIP_STAT_SIZE | ZIP_STAT_CRC)) == (ZIP_STAT_SIZE | ZIP_STAT_CRC);
      entry.size = stat.size;
      entry.crc = stat.crc;
    }
    plan.push_back(entry);
    entries.push_back({std::move(name), std::move(*path)});
  }

  if (plan.empty()) {
    if (plan_failure) return std::unexpected(std::move(*plan_failure));
    return {};
  }
  // A file entry that the target was found to hold stays in place, unless another entry lands on
  // the same path (the last one's data must win).
  std::unordered_map<std::string, std::size_t> landing;
  for (const StagedEntry& entry : entries) ++landing[path_key(entry.path.components)];
  {
    std::unordered_map<std::string_view, const HeldFile*> found;
    for (const HeldFile& file : held) found.emplace(file.name, &file);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const auto at = found.find(entries[i].name);
      plan[i].reusable =
          plan[i].reusable && !entries[i].path.folder && at != found.end() &&
          *at->second == HeldFile{entries[i].name, plan[i].mode, plan[i].size, plan[i].crc} &&
          landing[path_key(entries[i].path.components)] == 1;
    }
  }
  // Many files for a target that does not exist yet are unpacked as the tree they will form and
  // put in place by one rename, instead of a move each. Of several file entries for one path
  // only the last lands in the tree (the others are unpacked and checked beside it). Not when
  // paths differ only in the case of letters, when a folder entry and a file entry share a path,
  // or when a file stands where another entry needs a folder.
  std::vector<std::uint8_t> superseded(entries.size(), 0);
  const bool as_tree = [&] {
    const auto files =
        std::ranges::count_if(entries, [](const StagedEntry& e) { return !e.path.folder; });
    std::error_code ec;
    if (files <= kManyFiles || std::filesystem::symlink_status(target, ec).type() !=
                                   std::filesystem::file_type::not_found) {
      return false;
    }
    std::unordered_map<std::string, std::size_t> last;     // exact path -> its last entry
    std::unordered_map<std::string, std::string> spelled;  // path key -> its exact path
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string exact = path_key(entries[i].path.components, false);
      const auto [at, added] = spelled.emplace(path_key(entries[i].path.components), exact);
      if (!added && at->second != exact) return false;
      const auto [was, first] = last.emplace(exact, i);
      if (!first) {
        if (entries[was->second].path.folder != entries[i].path.folder) return false;
        if (!entries[i].path.folder) superseded[was->second] = 1;
        was->second = i;
      }
    }
    std::vector<std::pair<std::string, bool>> keys;
    for (const auto& [exact, i] : last) keys.emplace_back(exact, entries[i].path.folder);
    std::ranges::sort(keys);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      if (!keys[i].second && keys[i + 1].first.starts_with(keys[i].first)) return false;
    }
    return true;
  }();
  // The entries unpacked while the archive downloaded, by their place in the plan: all of them
  // or none.
  std::vector<const AheadEntry*> early(plan.size(), nullptr);
  std::uint64_t early_size = 0;
  std::optional<Staging> staging;
  if (ahead != nullptr && take_ahead(*ahead, directory, entries, early, early_size)) {
    staging.emplace(std::move(ahead->staging));
    ahead->taken = true;
  }

  // What an interrupted unpack left goes first; then there must be room for every file.
  finish_staged(target, staging ? staging->folder() : std::filesystem::path());
  if (auto room = check_free_space(target.parent_path(), total_size - early_size); !room) {
    return room;
  }
  if (!staging) {
    auto created = Staging::create(target);
    if (!created) return std::unexpected(std::move(created.error()));
    staging.emplace(std::move(*created));
  }
  const std::filesystem::path& staged = staging->folder();
  std::optional<TreeFolders> tree;
  if (as_tree) {
    const std::string name = support::path_to_utf8(staging->tree().filename());
    if (auto made = platform::create_folder_below(staged, {&name, 1}); !made) {
      return std::unexpected(std::move(made.error()));
    }
    tree.emplace(staging->tree());
  }
  if (auto placed =
          place_ahead(*staging, tree ? &*tree : nullptr, entries, plan, superseded, early);
      !placed) {
    return placed;
  }

  // Workers take the next entry in order and hand its bytes to the writer, which writes them to
  // a file in the staging folder. After the first failure no entry is taken any more, so every
  // entry before the failing one is finished.
  std::atomic<std::size_t> next{0};
  WriteBehind::Failures failures(plan.size());
  // Bytes, not a vector<bool>: two workers write their own elements at once.
  std::vector<std::uint8_t> in_place(plan.size(), 0);
  const bool cores = std::thread::hardware_concurrency() > 1;
  // A large archive is inflated by two workers, each with a handle of its own.
  std::optional<Archive> second;
  const std::uint64_t left_size = total_size - early_size;
  if (reopen && cores && left_size >= kParallelSize) second = reopen();
  // A small archive is unpacked by its one worker, which writes its files itself.
  const bool behind = cores && left_size >= kParallelSize;
  FlushSteps flush_steps(staged);
  WriteBehind writer(failures, second ? 2 : 1, behind, &flush_steps);
  auto work = [&](zip_t* handle) {
    Buffers buffers;
    while (!failures.any()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= plan.size()) break;
      if (early[i] != nullptr) continue;
      if (tree) {
        const std::span<const std::string> components = entries[i].path.components;
        auto made = tree->make(entries[i].path.folder ? components
                                                      : components.first(components.size() - 1));
        if (!made) {
          failures.set(i, std::move(made.error()));
        } else if (!entries[i].path.folder) {
          stage_entry(handle, i, plan[i],
                      superseded[i] != 0 ? staged / Staging::file_name(i)
                                         : path_below(staging->tree(), components),
                      buffers, writer, failures);
        }
        continue;
      }
      if (entries[i].path.folder) continue;
      if (plan[i].reusable) {
        in_place[i] = 1;
        continue;
      }
      stage_entry(handle, i, plan[i], staged / Staging::file_name(i), buffers, writer, failures);
    }
    writer.worker_done();
  };

  std::vector<std::function<void()>> workers{[&] { work(archive); }};
  if (second) workers.emplace_back([&] { work(second->get()); });
  // The writer runs beside the workers (on one core it would run after them: it writes at once).
  if (behind) workers.emplace_back([&] { writer.run(); });
  core::run_in_parallel(workers);

  if (auto failure = failures.first()) return std::unexpected(std::move(*failure));
  if (plan_failure) return std::unexpected(std::move(*plan_failure));
  if (tree) {
    if (flush_later == nullptr) return move_tree(*staging, target);
    if (auto moved = move_tree(*staging, target, false); !moved) return moved;
    *flush_later = [target] { return platform::flush_files_below(target); };
    return {};
  }
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].in_place = in_place[i] != 0;
  return move_staged(*staging, target, entries, options.moves);
}

}  // namespace

std::uint32_t entry_mode(std::uint8_t made_by_system, std::uint32_t external_attributes) {
  if (made_by_system != ZIP_OPSYS_UNIX) return kDefaultFileMode;
  const std::uint32_t mode = external_attributes >> 16;
  constexpr std::uint32_t kTypeMask = 0170000;
  constexpr std::uint32_t kSymlink = 0120000;
  if (mode == 0 || (mode & kTypeMask) == kSymlink) return kDefaultFileMode;
  return mode & 0777;
}

std::expected<void, IoError> unzip(platform::File archive, const std::filesystem::path& target,
                                   const UnzipOptions& options) {
  if (archive.stream() == nullptr) return std::unexpected(IoError::os(EBADF));
  auto size = archive.size();
  if (!size) return std::unexpected(std::move(size.error()));
  // An empty file would open as an empty archive.
  if (*size == 0) return std::unexpected(zip_failure_code(ZIP_ER_NOZIP));
  auto opened = open_archive(archive, *size);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Reopen reopen = [&archive, &size]() -> std::optional<Archive> {
    auto again = open_archive(archive, *size);
    if (!again) return std::nullopt;
    return std::move(*again);
  };
  // Every reading of the archive must give the same entries: where the hand reading (which the
  // unpack while downloading and the delta rely on) finds more than one archive in these bytes,
  // or another one than libzip does, the archive is damaged.
  std::vector<zip::Entry> directory;
  if (auto read = read_central_directory(archive, *size)) {
    if (!readers_agree(opened->get(), read->entries)) {
      return std::unexpected(zip_failure_code(ZIP_ER_INCONS));
    }
    directory = std::move(read->entries);
  } else if (read.error() == DirectoryFault::Ambiguous) {
    return std::unexpected(zip_failure_code(ZIP_ER_INCONS));
  }
  return unpack(opened->get(), reopen, target, options, directory);
}

std::expected<HandDirectory, DirectoryFault> read_central_directory(const platform::File& file,
                                                                    std::uint64_t size) {
  const std::uint64_t tail_size = std::min(size, zip::kEndSearch);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  if (!read_exact(file, size - tail_size, tail)) return std::unexpected(DirectoryFault::Unreadable);
  std::optional<HandDirectory> found;
  for (const zip::Directory& place : zip::find_directories(tail, size - tail_size, size)) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(place.size));
    if (!read_exact(file, place.offset, bytes)) continue;
    auto entries = zip::read_directory(bytes, place.entries);
    if (!entries) continue;
    if (found) return std::unexpected(DirectoryFault::Ambiguous);
    found = HandDirectory{place, std::move(*entries)};
  }
  if (!found) return std::unexpected(DirectoryFault::Unreadable);
  // The one the comment rule finds, too: an end record whose comment stops short of the end is
  // no archive's for that rule.
  const std::optional<zip::Directory> last = zip::find_directory(tail, size - tail_size, size);
  if (!last || last->records != found->place.records) {
    return std::unexpected(DirectoryFault::Ambiguous);
  }
  return std::move(*found);
}

std::vector<HeldFile> find_held_files(const std::filesystem::path& target,
                                      std::span<const HeldFile> files) {
  std::vector<HeldFile> held;
  std::vector<std::uint8_t> buffer;
  for (const HeldFile& file : files) {
    const std::optional<EntryPath> path = entry_path(file.name);
    if (path && !path->folder &&
        holds_entry(target, path->components, file.mode, file.size, file.crc, buffer)) {
      held.push_back(file);
    }
  }
  return held;
}

std::vector<bool> entries_intact(const platform::File& archive,
                                 std::span<const std::uint64_t> indices) {
  // Bytes, not a vector<bool>: two workers write their own elements at once.
  std::vector<std::uint8_t> intact(indices.size(), 0);
  auto size = archive.size();
  if (size && *size > 0) {
    // Workers take the next entry in order, each with a handle of its own, opened here one after
    // the other (libzip's opening is not safe from two threads at once).
    std::atomic<std::size_t> next{0};
    const auto work = [&](zip_t* handle) {
      Buffers buffers;
      Discard out;
      for (std::size_t i = next.fetch_add(1); i < indices.size(); i = next.fetch_add(1)) {
        intact[i] = copy_entry(handle, indices[i], out, buffers) ? 1 : 0;
      }
    };
    std::vector<Archive> handles;
    for (int i = 0; i < (std::thread::hardware_concurrency() > 1 && indices.size() > 1 ? 2 : 1);
         ++i) {
      if (auto opened = open_archive(archive, *size)) handles.push_back(std::move(*opened));
    }
    // The indices are the hand reading's: used only where libzip reads the same entries.
    const auto read = read_central_directory(archive, *size);
    if (!read || handles.empty() || !readers_agree(handles.front().get(), read->entries)) {
      handles.clear();
    }
    std::vector<std::function<void()>> workers;
    for (Archive& handle : handles) workers.emplace_back([&work, &handle] { work(handle.get()); });
    if (!workers.empty()) core::run_in_parallel(workers);
  }
  return std::vector<bool>(intact.begin(), intact.end());
}

}  // namespace velmora::logic
