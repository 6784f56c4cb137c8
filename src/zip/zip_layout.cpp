/*
 * Finds and decodes the records of a ZIP archive in byte spans that the caller has already read;
 * no file is touched here. The archive's tail is searched backwards for end records, and
 * `directory_at` turns one into the central directory's place, whose bytes and entry count then go
 * to `read_directory`. For a single entry, `local_header_size` gives the exact length that
 * `read_local_header` demands, and `data_descriptor_size` matches a descriptor against values
 * already known. The functions share no state, and malformed input gives an empty result.
 */
#include "zip/zip_layout.h"

namespace velmora::logic::zip {

namespace {

// Signatures as `u32` reads them: the bytes 50 4b 05 06 in the archive give 0x06054b50.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Sizes of the fixed parts only; an entry's name, extra field and comment, and the end record's
// comment, come on top.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kEntrySize = 46;

// Little-endian fields; the caller has checked that `at + N` lies within `bytes`.
std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Widened before the shift: a `uint16_t` promotes to signed int, which a high half of 0x8000 or
  // more would overflow when shifted by 16.
  return static_cast<std::uint32_t>(u16(bytes, at)) |
         (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}
std::uint64_t u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint64_t>(u32(bytes, at)) |
         (static_cast<std::uint64_t>(u32(bytes, at + 4)) << 32);
}

}  // namespace

namespace {

// The central directory's place from the end record at `e` in `tail`, checked as
// `find_directory` says.
std::optional<Directory> directory_at(std::span<const std::uint8_t> tail, std::size_t e,
                                      std::uint64_t tail_offset) {
  // Only single-disk archives pass: both disk numbers are 0, and the entries on this disk are all
  // the entries. The fixed part of the end record must lie within `tail`.
  if (u16(tail, e + 4) != 0 || u16(tail, e + 6) != 0 || u16(tail, e + 8) != u16(tail, e + 10)) {
    return std::nullopt;
  }
  Directory directory{.offset = u32(tail, e + 16),
                      .size = u32(tail, e + 12),
                      .entries = u16(tail, e + 10),
                      .records = tail_offset + e};
  // A ZIP64 locator counts only directly before the end record. Testing `e` first keeps the
  // subtraction from wrapping.
  if (e >= kLocatorSize && u32(tail, e - kLocatorSize) == kLocatorSignature) {
    const std::size_t locator = e - kLocatorSize;
    if (u32(tail, locator + 4) != 0 || u32(tail, locator + 16) != 1) return std::nullopt;
    // The offset comes from the archive and may be any 64-bit number, so it is compared with
    // `tail_offset` before being subtracted. With the tail at 1000 and the locator at 80 in it,
    // records from 1000 to 1024 leave room for the 56 bytes.
    const std::uint64_t record = u64(tail, locator + 8);
    // The ZIP64 record lies within the tail, before the locator.
    if (record < tail_offset || record - tail_offset > locator ||
        locator - (record - tail_offset) < kZip64EndSize) {
      return std::nullopt;
    }
    const std::size_t r = static_cast<std::size_t>(record - tail_offset);
    if (u32(tail, r) != kZip64EndSignature || u32(tail, r + 16) != 0 || u32(tail, r + 20) != 0 ||
        u64(tail, r + 24) != u64(tail, r + 32)) {
      return std::nullopt;
    }
    // The ZIP64 values replace all of the end record's, marked as too large or not. The directory
    // must now end at the ZIP64 record, so `records` moves there.
    directory = Directory{.offset = u64(tail, r + 48),
                          .size = u64(tail, r + 40),
                          .entries = u64(tail, r + 32),
                          .records = record};
  }
  // The directory must end exactly where the end records start: with `records` at 1050, an offset
  // of 950 needs a size of 100. Such a size allows at most 100 / 46 = 2 entries, which bounds the
  // count before anything is reserved for it.
  if (directory.size > kLargestDirectory || directory.offset > directory.records ||
      directory.records - directory.offset != directory.size ||
      directory.entries > directory.size / kEntrySize) {
    return std::nullopt;
  }
  return directory;
}

bool valid_tail(std::span<const std::uint8_t> tail, std::uint64_t tail_offset,
                std::uint64_t file_size) {
  // The tail must run to the end of the file and hold one end record, or `tail.size() - kEndSize`
  // in the searches would wrap.
  return tail_offset <= file_size && file_size - tail_offset == tail.size() &&
         tail.size() >= kEndSize;
}

}  // namespace

std::optional<Directory> find_directory(std::span<const std::uint8_t> tail,
                                        std::uint64_t tail_offset, std::uint64_t file_size) {
  if (!valid_tail(tail, tail_offset, file_size)) return std::nullopt;
  // The last end record whose comment reaches exactly to the end of the archive.
  for (std::size_t at = tail.size() - kEndSize;; --at) {
    if (u32(tail, at) == kEndSignature && at + kEndSize + u16(tail, at + 20) == tail.size()) {
      // The first match decides: when its directory is refused, no earlier end record is tried.
      return directory_at(tail, at, tail_offset);
    }
    // A comment's length has 16 bits, so no record further back could reach the end. The test for
    // 0 comes before the decrement, which would wrap.
    if (at == 0 || tail.size() - at >= kEndSize + 65535) break;
  }
  return std::nullopt;
}

// Unlike `find_directory`, accepts end records with bytes after their comment and searches the
// whole tail, so that the caller can notice rival directories. The results run from the last
// record to the first.
std::vector<Directory> find_directories(std::span<const std::uint8_t> tail,
                                        std::uint64_t tail_offset, std::uint64_t file_size) {
  std::vector<Directory> found;
  if (!valid_tail(tail, tail_offset, file_size)) return found;
  for (std::size_t at = tail.size() - kEndSize;; --at) {
    if (u32(tail, at) == kEndSignature && at + kEndSize + u16(tail, at + 20) <= tail.size()) {
      if (auto directory = directory_at(tail, at, tail_offset)) found.push_back(*directory);
    }
    if (at == 0) break;
  }
  return found;
}

std::optional<std::vector<Entry>> read_directory(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t count) {
  // Checked before the reservation, so that a false count cannot ask for more memory than the
  // bytes could justify.
  if (count > bytes.size() / kEntrySize) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (bytes.size() - at < kEntrySize || u32(bytes, at) != kEntrySignature) return std::nullopt;
    const std::size_t name_size = u16(bytes, at + 28);
    const std::size_t extra_size = u16(bytes, at + 30);
    const std::size_t comment_size = u16(bytes, at + 32);
    const std::size_t whole = kEntrySize + name_size + extra_size + comment_size;
    if (bytes.size() - at < whole) return std::nullopt;
    Entry entry;
    entry.version_needed = u16(bytes, at + 6);
    entry.flags = u16(bytes, at + 8);
    entry.mod_time = u16(bytes, at + 12);
    entry.mod_date = u16(bytes, at + 14);
    entry.method = u16(bytes, at + 10);
    entry.crc = u32(bytes, at + 16);
    entry.compressed = u32(bytes, at + 20);
    entry.uncompressed = u32(bytes, at + 24);
    entry.local_offset = u32(bytes, at + 42);
    entry.made_by = u16(bytes, at + 4);
    entry.external_attributes = u32(bytes, at + 38);
    entry.name.assign(reinterpret_cast<const char*>(bytes.data() + at + kEntrySize), name_size);
    // Kept in 32 bits because the ZIP64 field stores the disk number in four bytes, the entry
    // itself in two.
    std::uint32_t disk = u16(bytes, at + 34);
    // ZIP64 extra field: the values that do not fit, in this order.
    const std::span<const std::uint8_t> extra =
        bytes.subspan(at + kEntrySize + name_size, extra_size);
    const int marked = (entry.uncompressed == 0xFFFFFFFF) + (entry.compressed == 0xFFFFFFFF) +
                       (entry.local_offset == 0xFFFFFFFF) + (disk == 0xFFFF);
    int found = 0;
    std::size_t x = 0;
    // `x` never passes the end of `extra`, as each field's size is checked before it is skipped.
    // One to three bytes left over are ignored.
    while (extra.size() - x >= 4) {
      const std::uint16_t id = u16(extra, x);
      const std::size_t size = u16(extra, x + 2);
      if (extra.size() - x - 4 < size) return std::nullopt;
      if (id == 0x0001) {
        const std::span<const std::uint8_t> field = extra.subspan(x + 4, size);
        std::size_t f = 0;
        for (std::uint64_t* value : {&entry.uncompressed, &entry.compressed, &entry.local_offset}) {
          // Only marked values are present in the field: when just the local offset is marked, it
          // is the first eight bytes.
          if (*value != 0xFFFFFFFF) continue;
          if (field.size() - f < 8) return std::nullopt;
          *value = u64(field, f);
          f += 8;
          ++found;
        }
        if (disk == 0xFFFF) {
          if (field.size() - f < 4) return std::nullopt;
          disk = u32(field, f);
          ++found;
        }
      }
      x += 4 + size;
    }
    // A value marked as too large for its field must be in the ZIP64 field, once.
    if (found != marked || disk != 0) return std::nullopt;
    entries.push_back(std::move(entry));
    at += whole;
  }
  // The entries must fill the bytes exactly; a count too low for the directory is refused here.
  if (at != bytes.size()) return std::nullopt;
  return entries;
}

std::optional<std::uint64_t> local_header_size(std::span<const std::uint8_t> fixed) {
  if (fixed.size() < kLocalFixed || u32(fixed, 0) != kLocalSignature) return std::nullopt;
  return kLocalFixed + std::uint64_t{u16(fixed, 26)} + u16(fixed, 28);
}

std::optional<LocalHeader> read_local_header(std::span<const std::uint8_t> bytes) {
  const std::optional<std::uint64_t> size = local_header_size(bytes);
  if (!size || *size != bytes.size()) return std::nullopt;
  LocalHeader header;
  header.flags = u16(bytes, 6);
  header.method = u16(bytes, 8);
  header.crc = u32(bytes, 14);
  header.compressed = u32(bytes, 18);
  header.uncompressed = u32(bytes, 22);
  const std::size_t name_size = u16(bytes, 26);
  header.name.assign(reinterpret_cast<const char*>(bytes.data() + kLocalFixed), name_size);
  // One marked size is enough to take both from the ZIP64 field, which must then hold 16 bytes,
  // whereas a central entry's field holds just the marked values.
  if (header.compressed != 0xFFFFFFFF && header.uncompressed != 0xFFFFFFFF) return header;
  // ZIP64: the local header's field holds both sizes, the original size first.
  const std::span<const std::uint8_t> extra = bytes.subspan(kLocalFixed + name_size);
  for (std::size_t x = 0; extra.size() - x >= 4;) {
    const std::uint16_t id = u16(extra, x);
    const std::size_t field = u16(extra, x + 2);
    if (extra.size() - x - 4 < field) return std::nullopt;
    if (id == 0x0001) {
      if (field < 16) return std::nullopt;
      header.uncompressed = u64(extra, x + 4);
      header.compressed = u64(extra, x + 12);
      return header;
    }
    x += 4 + field;
  }
  // A size was marked as too large but no ZIP64 field gives the real one.
  return std::nullopt;
}

std::optional<std::size_t> data_descriptor_size(std::span<const std::uint8_t> bytes,
                                                std::uint32_t crc, std::uint64_t compressed,
                                                std::uint64_t uncompressed) {
  constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
  const bool signed_one = bytes.size() >= 4 && u32(bytes, 0) == kDescriptorSignature;
  // The signature is optional, and a CRC may happen to equal it, so a failed match after the
  // signature is followed by one from the first byte. Each start tries 4-byte sizes, then 8-byte
  // ones, giving 16 or 24 bytes with the signature and 12 or 20 without.
  for (const std::size_t at : {std::size_t{4}, std::size_t{0}}) {
    if (at == 4 && !signed_one) continue;
    if (bytes.size() < at + 12 || u32(bytes, at) != crc) continue;
    if (compressed <= 0xFFFFFFFF && uncompressed <= 0xFFFFFFFF &&
        u32(bytes, at + 4) == compressed && u32(bytes, at + 8) == uncompressed) {
      return at + 12;
    }
    if (bytes.size() >= at + 20 && u64(bytes, at + 4) == compressed &&
        u64(bytes, at + 12) == uncompressed) {
      return at + 20;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::logic::zip
