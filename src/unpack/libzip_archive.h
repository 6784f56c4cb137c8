#pragma once

// The archive read through libzip: opening it over an open file, libzip's failures as I/O errors,
// and the copy of one entry's data (ISA-L inflates stored and Deflate entries; libzip the rest).

#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "platform/files.h"
#include "platform/io_error.h"
#include "unpack/entry_stream.h"
#include "zip/zip_layout.h"

namespace velmora::logic::libzip {

using platform::IoError;

/// The size of the buffers that compressed data is read into: small enough to stay in the
/// processor's cache between reading and writing.
inline constexpr std::size_t kCompressedBufferSize = std::size_t{256} << 10;

/// libzip's failures as I/O errors: a system error as itself, any other as invalid data.
IoError zip_failure(zip_error_t* error);
IoError zip_failure_code(int code);
IoError zip_failure(zip_t* archive);
IoError zip_failure(zip_file_t* file);

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

/// Opens an archive over `file` of `size` bytes; `file` must outlive it.
std::expected<Archive, IoError> open_archive(const platform::File& file, std::uint64_t size);

/// Whether libzip's reading of `archive` is the hand reading `directory`: as many entries, and
/// each with the same name (its bytes), method, sizes and CRC-32.
bool readers_agree(zip_t* archive, std::span<const zip::Entry> directory);

// The buffers of one worker: compressed data read from the archive and the inflater's state
// (tables and window, reused from entry to entry). Decompressed data goes straight into the blocks
// of the write-behind.
struct Buffers {
  std::vector<std::uint8_t> in;
  std::unique_ptr<inflate_state> inflater;
};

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

// Copies entry `index`'s data to `out` (`space()` and `commit(count)`), checked against its size
// and CRC-32.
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

}  // namespace velmora::logic::libzip
