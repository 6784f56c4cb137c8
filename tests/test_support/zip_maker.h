#pragma once

// Builds real ZIP archives for the tests with libzip's writer.

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora::test_support {

/// One entry of an archive to build.
struct ZipItem {
  std::string name;  // a name ending in "/" makes a folder entry
  std::string data;
  zip_int32_t method = ZIP_CM_DEFLATE;     // ZIP_CM_STORE, ZIP_CM_DEFLATE, ZIP_CM_BZIP2
  std::optional<std::uint32_t> unix_mode;  // full st_mode (type and permission bits)
};

/// How `make_zip` stores every entry beyond what `ZipItem` says.
struct ZipSettings {
  std::optional<time_t> mtime;                  // every entry's time; libzip's (now) when unset
  std::map<std::string, time_t> mtimes;         // the time of some entries by name, over `mtime`
  std::map<std::string, std::uint32_t> levels;  // compression level by name; else the default
};

/// The bytes of an archive holding `items` in that order. Aborts on a libzip failure.
inline std::vector<std::uint8_t> make_zip(const std::vector<ZipItem>& items,
                                          const ZipSettings& settings = {}) {
  TempDir dir;
  const auto path = dir.path() / "made.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) std::abort();
  for (const auto& item : items) {
    zip_int64_t index = -1;
    if (!item.name.empty() && item.name.back() == '/') {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
      // Stored, as libzip writes a folder anyway, but without a compressor set up for it (which
      // costs a 256 KiB allocation per folder: minutes for 70,000 folders under ASan).
      if (index >= 0 && item.method == ZIP_CM_STORE &&
          zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) !=
              0) {
        std::abort();
      }
    } else {
      zip_source_t* source = zip_source_buffer(archive, item.data.data(), item.data.size(), 0);
      if (source == nullptr) std::abort();
      index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
      if (index >= 0 &&
          zip_set_file_compression(
              archive, static_cast<zip_uint64_t>(index), item.method,
              settings.levels.contains(item.name) ? settings.levels.at(item.name) : 0) != 0) {
        std::abort();
      }
    }
    if (index < 0) std::abort();
    std::optional<time_t> mtime = settings.mtime;
    if (settings.mtimes.contains(item.name)) mtime = settings.mtimes.at(item.name);
    if (mtime && zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), *mtime, 0) != 0) {
      std::abort();
    }
    if (item.unix_mode &&
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, *item.unix_mode << 16) != 0) {
      std::abort();
    }
  }
  if (zip_close(archive) != 0) std::abort();
  const std::string bytes = read_bytes(path);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

/// One Deflate entry of `make_zip64`: its data and the size its records declare (which may lie).
struct Zip64Item {
  std::string name;
  std::string data;
  std::uint64_t declared_size = 0;
};

/// The bytes of an archive made by hand whose entries keep their sizes in ZIP64 extra fields, as
/// an archiver writes entries of 4 GiB or more: the uncompressed size is each item's declared
/// one, the compressed size and CRC-32 are true.
inline std::vector<std::uint8_t> make_zip64(const std::vector<Zip64Item>& items) {
  std::vector<std::uint8_t> out;
  const auto put = [&out](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  struct Made {
    std::uint64_t offset;
    std::uint32_t crc;
    std::uint64_t compressed;
  };
  std::vector<Made> made;
  const auto sizes = [&](const Zip64Item& item, const Made& m) {
    put(0x0001, 2);
    put(16, 2);
    put(item.declared_size, 8);
    put(m.compressed, 8);
  };
  for (const Zip64Item& item : items) {
    std::vector<std::uint8_t> deflated(compressBound(static_cast<uLong>(item.data.size())) + 64);
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(item.data.data()));
    z.avail_in = static_cast<uInt>(item.data.size());
    z.next_out = deflated.data();
    z.avail_out = static_cast<uInt>(deflated.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    deflated.resize(z.total_out);
    deflateEnd(&z);
    const Made m{
        out.size(),
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                                         static_cast<uInt>(item.data.size()))),
        deflated.size()};
    put(0x04034b50, 4);
    put(45, 2);    // version needed: ZIP64
    put(0, 2);     // flags
    put(8, 2);     // Deflate
    put(0, 2);     // time
    put(0x21, 2);  // 1980-01-01
    put(m.crc, 4);
    put(0xffffffff, 4);  // sizes in the extra field
    put(0xffffffff, 4);
    put(item.name.size(), 2);
    put(20, 2);
    out.insert(out.end(), item.name.begin(), item.name.end());
    sizes(item, m);
    out.insert(out.end(), deflated.begin(), deflated.end());
    made.push_back(m);
  }
  const std::uint64_t directory = out.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Zip64Item& item = items[i];
    put(0x02014b50, 4);
    put(45, 2);
    put(45, 2);
    put(0, 2);
    put(8, 2);
    put(0, 2);
    put(0x21, 2);
    put(made[i].crc, 4);
    put(0xffffffff, 4);
    put(0xffffffff, 4);
    put(item.name.size(), 2);
    put(20, 2);
    put(0, 2);  // comment
    put(0, 2);  // disk
    put(0, 2);  // internal attributes
    put(0, 4);  // external attributes
    put(made[i].offset, 4);
    out.insert(out.end(), item.name.begin(), item.name.end());
    sizes(item, made[i]);
  }
  const std::uint64_t directory_size = out.size() - directory;
  put(0x06054b50, 4);
  put(0, 2);
  put(0, 2);
  put(items.size(), 2);
  put(items.size(), 2);
  put(directory_size, 4);
  put(directory, 4);
  put(0, 2);
  return out;
}

/// `archive` (which has no comment) with a second end record hidden in its comment: a copy of
/// its central directory and an end record naming that copy, which reaches exactly to the end of
/// the file. A reader that takes the first end record it can read and one that takes the last
/// whose comment reaches the end see two different central directories.
inline std::vector<std::uint8_t> with_second_end_record(std::vector<std::uint8_t> archive) {
  const auto get = [&archive](std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{archive.at(at + i)} << (8 * i);
    return value;
  };
  const std::size_t end = archive.size() - 22;
  if (get(end, 4) != 0x06054b50 || get(end + 20, 2) != 0) std::abort();
  const std::size_t directory = get(end + 16, 4);
  const std::size_t size = get(end + 12, 4);
  std::vector<std::uint8_t> comment(
      archive.begin() + static_cast<std::ptrdiff_t>(directory),
      archive.begin() + static_cast<std::ptrdiff_t>(directory + size));
  std::vector<std::uint8_t> second(archive.begin() + static_cast<std::ptrdiff_t>(end),
                                   archive.end());
  const std::uint64_t copy_at = archive.size();  // where the comment, and so the copy, begins
  for (int i = 0; i < 4; ++i) second[16 + i] = static_cast<std::uint8_t>(copy_at >> (8 * i));
  comment.insert(comment.end(), second.begin(), second.end());
  archive[end + 20] = static_cast<std::uint8_t>(comment.size());
  archive[end + 21] = static_cast<std::uint8_t>(comment.size() >> 8);
  archive.insert(archive.end(), comment.begin(), comment.end());
  return archive;
}

/// How `with_data_descriptors` writes each descriptor: with its signature or without, its sizes
/// in 4 bytes each or in 8.
enum class DescriptorForm { Signed, Unsigned, Signed64 };

/// `archive` (made by `make_zip`: no comment, no ZIP64) as a writer that streams its output
/// writes it: each Deflate entry's local header has the data descriptor flag and no CRC-32 or
/// sizes, which follow its data in a descriptor of `form`; `change_descriptor` may alter each
/// descriptor's bytes. The central directory is the same but for the flags and offsets.
inline std::vector<std::uint8_t> with_data_descriptors(
    const std::vector<std::uint8_t>& archive, DescriptorForm form,
    const std::function<void(std::vector<std::uint8_t>&)>& change_descriptor = {}) {
  const auto get = [&archive](std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{archive.at(at + i)} << (8 * i);
    return value;
  };
  const auto set = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value,
                      int size) {
    for (int i = 0; i < size; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
  };
  const std::size_t end = archive.size() - 22;
  if (get(end, 4) != 0x06054b50 || get(end + 20, 2) != 0) std::abort();
  const std::size_t count = get(end + 10, 2);
  std::size_t record = get(end + 16, 4);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> directory;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t record_size =
        46 + get(record + 28, 2) + get(record + 30, 2) + get(record + 32, 2);
    std::vector<std::uint8_t> entry(
        archive.begin() + static_cast<std::ptrdiff_t>(record),
        archive.begin() + static_cast<std::ptrdiff_t>(record + record_size));
    const std::size_t local = get(record + 42, 4);
    const std::size_t header_size = 30 + get(local + 26, 2) + get(local + 28, 2);
    const std::size_t compressed = get(record + 20, 4);
    std::vector<std::uint8_t> header(
        archive.begin() + static_cast<std::ptrdiff_t>(local),
        archive.begin() + static_cast<std::ptrdiff_t>(local + header_size));
    set(entry, 42, out.size(), 4);
    const bool described = get(record + 10, 2) == 8;
    if (described) {
      const std::uint64_t flags = get(record + 8, 2) | 0x0008;
      set(entry, 8, flags, 2);
      set(header, 6, flags, 2);
      std::fill_n(header.begin() + 14, 12, std::uint8_t{0});  // CRC-32 and sizes
    }
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), archive.begin() + static_cast<std::ptrdiff_t>(local + header_size),
               archive.begin() + static_cast<std::ptrdiff_t>(local + header_size + compressed));
    if (described) {
      const bool wide = form == DescriptorForm::Signed64;
      std::vector<std::uint8_t> descriptor(form == DescriptorForm::Unsigned ? 12 : wide ? 24 : 16);
      std::size_t at = 0;
      if (form != DescriptorForm::Unsigned) {
        set(descriptor, 0, 0x08074b50, 4);
        at = 4;
      }
      set(descriptor, at, get(record + 16, 4), 4);
      set(descriptor, at + 4, compressed, wide ? 8 : 4);
      set(descriptor, at + (wide ? 12 : 8), get(record + 24, 4), wide ? 8 : 4);
      if (change_descriptor) change_descriptor(descriptor);
      out.insert(out.end(), descriptor.begin(), descriptor.end());
    }
    directory.insert(directory.end(), entry.begin(), entry.end());
    record += record_size;
  }
  std::vector<std::uint8_t> end_record(archive.begin() + static_cast<std::ptrdiff_t>(end),
                                       archive.end());
  set(end_record, 16, out.size(), 4);
  out.insert(out.end(), directory.begin(), directory.end());
  out.insert(out.end(), end_record.begin(), end_record.end());
  return out;
}

/// Writes `bytes` to `path`.
inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

/// The offset of the first occurrence of `needle` in `bytes`; aborts when there is none.
inline std::size_t find_bytes(const std::vector<std::uint8_t>& bytes, std::string_view needle) {
  auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end(),
                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  if (it == bytes.end()) std::abort();
  return static_cast<std::size_t>(it - bytes.begin());
}

}  // namespace velmora::test_support
