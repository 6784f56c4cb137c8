/*
 * Lets libzip read an archive through an already open file, and turns libzip's errors into I/O
 * errors. The file is wrapped in a heap-allocated FileSource, which libzip drives through the
 * callback read_file_source with open, seek, read and stat commands. Ownership moves step by step:
 * the source takes the state, the archive takes the source, and closing the archive ends in
 * ZIP_SOURCE_FREE, which deletes the state. A failed read is kept in the state's error until
 * libzip asks for it. readers_agree works on an archive opened this way and compares it with a
 * separately read directory.
 */
#include "unpack/libzip_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::logic::libzip {

IoError zip_failure(zip_error_t* error) {
  // The system type alone is not enough: with a system code of 0 there is no OS error to name, so
  // it falls through to InvalidData with libzip's text.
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

namespace {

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
    // The window serves a request only when it holds all of it. With bytes 0 to 262144 held, a
    // read of 100 at 262100 would end at 262200, so the window is refilled from 262100.
    if (position < window_start || position + wanted > window_start + window_size) {
      // Half a window (131072 bytes) or more goes straight into the caller's buffer, which saves a
      // copy and leaves the window as it was.
      if (wanted >= kWindow / 2) return read_at(position, {data, wanted}, true);
      window.resize(kWindow);
      const std::uint64_t fill = std::min<std::uint64_t>(kWindow, size - position);
      // Emptied before the read: should it fail, the old range must not describe a buffer that may
      // be partly overwritten.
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
      // ZIP_ER_READ is a system-type code in libzip, so zip_failure can hand the OS code back; EIO
      // stands in where the failure carries none.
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
      // Refuses a target outside 0 to `size`, so `size - position` in a later read cannot wrap.
      // The window is kept, so a short seek back may need no system call.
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
    // libzip takes over the source only on success; freeing it here sends ZIP_SOURCE_FREE, which
    // deletes the FileSource.
    zip_source_free(source);
    IoError failure = zip_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

}  // namespace

std::expected<Archive, IoError> open_archive(const platform::File& file, std::uint64_t size) {
  auto* state = new FileSource(&file, size);
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(read_file_source, state, &error);
  if (source == nullptr) {
    // No source exists to send ZIP_SOURCE_FREE, so the state is released by hand.
    zip_error_fini(&state->error);
    delete state;
    IoError failure = zip_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return open_archive(source);
}

bool readers_agree(zip_t* archive, std::span<const zip::Entry> directory) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != directory.size()) return false;
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const zip::Entry& entry = directory[i];
    const char* name = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    zip_stat_t stat;
    constexpr zip_uint64_t kCompared =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    // A field without its valid bit holds nothing to compare, so a missing bit counts as
    // disagreement.
    if (name == nullptr || entry.name != name || zip_stat_index(archive, i, 0, &stat) != 0 ||
        (stat.valid & kCompared) != kCompared || stat.size != entry.uncompressed ||
        stat.comp_size != entry.compressed || stat.crc != entry.crc ||
        stat.comp_method != entry.method) {
      return false;
    }
  }
  return true;
}

}  // namespace velmora::logic::libzip
