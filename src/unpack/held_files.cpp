#include "unpack/held_files.h"

#include <isa-l/crc.h>

#include <functional>
#include <thread>

#include "core/executor.h"
#include "core/work_queue.h"
#include "unpack/libzip_archive.h"
#include "unpack/unzip.h"
#include "zip/central_directory.h"

namespace velmora::logic {

namespace {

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
  if (buffer.empty()) buffer.resize(libzip::kCompressedBufferSize);
  std::uint32_t found = 0;
  for (std::uint64_t at = 0; at < size;) {
    auto count = file->read_at(at, buffer);
    if (!count || *count == 0) return false;
    found = crc32_gzip_refl(found, buffer.data(), *count);
    at += *count;
  }
  return found == crc;
}

}  // namespace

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
    core::WorkQueue<std::size_t> order;
    for (std::size_t i = 0; i < indices.size(); ++i) order.push(i);
    order.close();
    const auto work = [&](zip_t* handle) {
      libzip::Buffers buffers;
      libzip::Discard out;
      while (const std::optional<std::size_t> i = order.pop()) {
        intact[*i] = libzip::copy_entry(handle, indices[*i], out, buffers) ? 1 : 0;
      }
    };
    std::vector<libzip::Archive> handles;
    for (int i = 0; i < (std::thread::hardware_concurrency() > 1 && indices.size() > 1 ? 2 : 1);
         ++i) {
      if (auto opened = libzip::open_archive(archive, *size)) handles.push_back(std::move(*opened));
    }
    // The indices are the hand reading's: used only where libzip reads the same entries.
    const auto read = read_central_directory(archive, *size);
    if (!read || handles.empty() || !libzip::readers_agree(handles.front().get(), read->entries)) {
      handles.clear();
    }
    std::vector<std::function<void()>> workers;
    workers.reserve(handles.size());
    for (libzip::Archive& handle : handles)
      workers.emplace_back([&work, &handle] { work(handle.get()); });
    if (!workers.empty()) core::run_in_parallel(workers);
  }
  return std::vector<bool>(intact.begin(), intact.end());
}

}  // namespace velmora::logic
