/*
 * Unpacks a ZIP archive, given as bytes in memory or as an open file, through libzip. Both `unzip`
 * overloads wrap their input in a libzip source, open it read-only and pass it to `unpack`, which
 * walks the entries in index order on the calling thread. A name must pass `entry_path` before
 * anything is created for it. The first error ends the walk and is returned as an `IoError`, with
 * the entries unpacked before it left in place.
 */
#include "logic/unzip.h"

#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace velmora::logic {

using platform::IoError;

namespace {

constexpr std::uint32_t kDefaultFileMode = 0644;
constexpr std::size_t kReadBufferSize = std::size_t{1} << 20;

// Both characters separate whatever system made the archive, so `..\x` is split and refused just
// as `../x` is.
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// A system error keeps its errno; anything else becomes InvalidData with libzip's text. That text
// belongs to `error`, so callers convert it before `zip_error_fini`.
IoError zip_failure(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    return IoError::os(zip_error_code_system(error));
  }
  return IoError::custom("InvalidData", zip_error_strerror(error));
}

IoError zip_failure(zip_t* archive) {
  return zip_failure(zip_get_error(archive));
}

IoError zip_failure(zip_file_t* file) {
  return zip_failure(zip_file_get_error(file));
}

// Discarding also frees the source, and with it the stream of an archive read from a file.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Opens an archive over `source`, which it takes over (also on failure).
std::expected<Archive, IoError> open_archive(zip_source_t* source) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(source);
    IoError failure = zip_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

IoError not_a_zip_archive() {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_NOZIP);
  IoError failure = zip_failure(&error);
  zip_error_fini(&error);
  return failure;
}

// `buffer` must not be empty: a read of zero bytes returns 0, which would pass for the end of the
// entry.
std::expected<void, IoError> copy_entry(zip_t* archive, zip_uint64_t index,
                                        platform::OutputFile& out,
                                        std::vector<std::uint8_t>& buffer) {
  Entry entry(zip_fopen_index(archive, index, 0));
  // Without an entry handle the error is kept in the archive; later read errors are kept in the
  // entry.
  if (!entry) return std::unexpected(zip_failure(archive));
  for (;;) {
    // libzip checks the CRC-32 when the data has been read to its end.
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(zip_failure(entry.get()));
    if (n == 0) break;
    auto written = out.write_all(std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) return written;
  }
  return out.close();
}

std::expected<void, IoError> unpack(zip_t* archive, const std::filesystem::path& target) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return std::unexpected(zip_failure(archive));
  std::vector<std::uint8_t> buffer;
  bool target_made = false;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) return std::unexpected(zip_failure(archive));
    const std::string name(raw_name);
    std::optional<EntryPath> path = entry_path(name);
    if (!path) {
      return std::unexpected(IoError::custom(
          "InvalidInput", "invalid entry name `" + name + "`: it leaves the target folder"));
    }
    // The folder is made only once a name has passed, so an archive without entries, or with a bad
    // first name, does not create it.
    if (!target_made) {
      std::error_code ec;
      std::filesystem::create_directories(target, ec);
      if (ec) return std::unexpected(IoError::os(ec.value()));
      target_made = true;
    }
    if (path->folder) {
      auto made = platform::create_folder_below(target, path->components);
      if (!made) return made;
      continue;
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
      return std::unexpected(zip_failure(archive));
    }
    auto out =
        platform::create_file_below(target, path->components, entry_mode(system, attributes));
    if (!out) return std::unexpected(std::move(out.error()));
    // Allocated at the first file entry and reused for the later ones.
    if (buffer.empty()) buffer.resize(kReadBufferSize);
    auto copied = copy_entry(archive, index, *out, buffer);
    if (!copied) return copied;
  }
  return {};
}

}  // namespace

// Example: `a\./b//c.txt` gives the components a, b and c.txt, with `folder` false.
std::optional<EntryPath> entry_path(std::string_view name) {
  EntryPath path;
  if (!name.empty() && is_separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return std::nullopt;
  }
  path.folder = !name.empty() && is_separator(name.back());
  std::size_t start = 0;
  // With `<=`, a name ending in a separator gets one last pass at `start == size`, where `substr`
  // is still valid and yields an empty component that is dropped.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view component = name.substr(start, end - start);
    // Refused wherever it stands, even in `a/../b`, which would stay inside the target.
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") path.components.emplace_back(component);
    start = end + 1;
  }
  // An empty name and `.` end here, while `./` passes as a folder without components, the target
  // itself.
  if (!path.folder && path.components.empty()) return std::nullopt;
  return path;
}

std::uint32_t entry_mode(std::uint8_t made_by_system, std::uint32_t external_attributes) {
  if (made_by_system != ZIP_OPSYS_UNIX) return kDefaultFileMode;
  // Unix archivers keep the mode in the upper 16 bits: 0x81ED0000 gives 0100755, of which 0755 is
  // returned.
  const std::uint32_t mode = external_attributes >> 16;
  constexpr std::uint32_t kTypeMask = 0170000;
  constexpr std::uint32_t kSymlink = 0120000;
  if (mode == 0 || (mode & kTypeMask) == kSymlink) return kDefaultFileMode;
  return mode & 0777;
}

std::expected<void, IoError> unzip(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& target) {
  // An empty source would open as an empty archive.
  if (archive.empty()) return std::unexpected(not_a_zip_archive());
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes; they stay the caller's and must remain valid until
  // `unpack` returns.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    IoError failure = zip_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  auto opened = open_archive(source);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return unpack(opened->get(), target);
}

// After `release` the stream must be closed by hand on each failure path until the source takes it
// over.
std::expected<void, IoError> unzip(platform::File archive, const std::filesystem::path& target) {
  std::FILE* stream = archive.release();
  if (stream == nullptr) return std::unexpected(IoError::os(EBADF));
  // The size serves only to tell an empty file or a failed seek.
  long size = -1;
  if (std::fseek(stream, 0, SEEK_END) == 0) size = std::ftell(stream);
  if (size < 0) {
    // Read before `fclose`, which may change errno.
    IoError failure = IoError::last_os_error();
    std::fclose(stream);
    return std::unexpected(std::move(failure));
  }
  if (size == 0) {
    std::fclose(stream);
    return std::unexpected(not_a_zip_archive());
  }
  zip_error_t error;
  zip_error_init(&error);
  // The source owns the stream from here on and closes it when it is freed.
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(stream);
    IoError failure = zip_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  auto opened = open_archive(source);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return unpack(opened->get(), target);
}

}  // namespace velmora::logic
