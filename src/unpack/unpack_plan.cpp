#include "unpack/unpack_plan.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/name_case.h"
#include "unpack/libzip_archive.h"

namespace velmora::logic {

using platform::IoError;

namespace {

// Archives with more file entries than this for a new target are unpacked as a tree.
constexpr std::ptrdiff_t kManyFiles = 64;

// A path's key: its components joined, each as Windows compares names and followed by '/' (for
// finding entries that land on one file there, whatever the file system here tells apart).
std::string path_key(std::span<const std::string> components) {
  std::string key;
  for (const std::string& component : components) {
    key += platform::fold_name_case(component);
    key += '/';
  }
  return key;
}

// The room `size` more bytes of files take on top of `total`: sizes that add up beyond what a
// number holds need more room than any disk has.
std::uint64_t add_room(std::uint64_t total, std::uint64_t size) {
  return size > UINT64_MAX - total ? UINT64_MAX : total + size;
}

}  // namespace

std::expected<Plan, IoError> read_plan(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return std::unexpected(libzip::zip_failure(archive));
  Plan plan;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) {
      plan.failure = libzip::zip_failure(archive);
      break;
    }
    std::string name(raw_name);
    auto path = check_entry_name(name);
    if (!path) {
      plan.failure = IoError::custom(platform::ErrorKind::InvalidInput,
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
        plan.failure = libzip::zip_failure(archive);
        break;
      }
      entry.mode = entry_mode(system, attributes);
      if ((stat.valid & ZIP_STAT_SIZE) != 0) plan.total_size = add_room(plan.total_size, stat.size);
      entry.reusable =
          (stat.valid & (ZIP_STAT_SIZE | ZIP_STAT_CRC)) == (ZIP_STAT_SIZE | ZIP_STAT_CRC);
      entry.size = stat.size;
      entry.crc = stat.crc;
    }
    plan.planned.push_back(entry);
    plan.entries.push_back({std::move(name), std::move(*path)});
  }
  return plan;
}

void mark_held(Plan& plan, std::span<const HeldFile> held) {
  std::unordered_map<std::string, std::size_t> landing;
  for (const StagedEntry& entry : plan.entries) ++landing[path_key(entry.path.components)];
  std::unordered_map<std::string_view, const HeldFile*> found;
  for (const HeldFile& file : held) found.emplace(file.name, &file);
  for (std::size_t i = 0; i < plan.planned.size(); ++i) {
    Planned& entry = plan.planned[i];
    const StagedEntry& staged = plan.entries[i];
    const auto at = found.find(staged.name);
    entry.reusable = entry.reusable && !staged.path.folder && at != found.end() &&
                     *at->second == HeldFile{staged.name, entry.mode, entry.size, entry.crc} &&
                     landing[path_key(staged.path.components)] == 1;
  }
}

bool unpack_as_tree(std::span<const StagedEntry> entries, const std::filesystem::path& target,
                    std::vector<std::uint8_t>& superseded) {
  const auto files =
      std::ranges::count_if(entries, [](const StagedEntry& e) { return !e.path.folder; });
  std::error_code ec;
  if (files <= kManyFiles ||
      std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found) {
    return false;
  }
  std::unordered_map<std::string, std::size_t> last;     // exact path -> its last entry
  std::unordered_map<std::string, std::string> spelled;  // path key -> its exact path
  std::vector<std::pair<std::string, bool>> keys;        // each path's key, a folder entry's?
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string exact;
    std::string key;
    for (const std::string& component : entries[i].path.components) {
      exact += component;
      exact += '/';
      key += platform::fold_name_case(component);
      key += '/';
      const auto [at, added] = spelled.emplace(key, exact);
      if (!added && at->second != exact) return false;
    }
    const auto [was, first] = last.emplace(exact, i);
    if (first) {
      keys.emplace_back(std::move(key), entries[i].path.folder);
    } else {
      if (entries[was->second].path.folder != entries[i].path.folder) return false;
      if (!entries[i].path.folder) superseded[was->second] = 1;
      was->second = i;
    }
  }
  // Compared as Windows compares names, where a file `A` stands in the way of `a/b`.
  std::ranges::sort(keys);
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    if (!keys[i].second && keys[i + 1].first.starts_with(keys[i].first)) return false;
  }
  return true;
}

std::uint32_t entry_mode(std::uint8_t made_by_system, std::uint32_t external_attributes) {
  if (made_by_system != ZIP_OPSYS_UNIX) return kDefaultFileMode;
  const std::uint32_t mode = external_attributes >> 16;
  constexpr std::uint32_t kTypeMask = 0170000;
  constexpr std::uint32_t kSymlink = 0120000;
  if (mode == 0 || (mode & kTypeMask) == kSymlink) return kDefaultFileMode;
  return mode & 0777;
}

std::uint64_t unpack_room(std::span<const zip::Entry> entries) {
  std::uint64_t total = 0;
  for (const zip::Entry& entry : entries) {
    // Every entry up to the first whose name the unpack refuses, as it plans them.
    auto path = check_entry_name(entry.name);
    if (!path) break;
    if (!path->folder) total = add_room(total, entry.uncompressed);
  }
  return total;
}

}  // namespace velmora::logic
