#pragma once

// Builds real ZIP archives for the tests with libzip's writer.

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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
  std::optional<time_t> mtime;  // every entry's time; libzip's (now) when unset
  std::map<std::string, time_t> mtimes;  // the time of some entries by name, over `mtime`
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
    } else {
      zip_source_t* source = zip_source_buffer(archive, item.data.data(), item.data.size(), 0);
      if (source == nullptr) std::abort();
      index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
      if (index >= 0 && zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                                 item.method,
                                                 settings.levels.contains(item.name)
                                                     ? settings.levels.at(item.name)
                                                     : 0) != 0) {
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
