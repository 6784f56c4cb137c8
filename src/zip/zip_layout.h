#pragma once

// Where things lie in a ZIP archive, read by hand from its end record and central directory: what
// a download plan needs (each entry's name, method, CRC-32, sizes and local header offset) and
// what no library exposes for an archive that is still on the server. Every field is checked
// against the bounds it must lie in: the bytes may come from anyone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::logic::zip {

/// The largest central directory (and end records) that is read.
inline constexpr std::uint64_t kLargestDirectory = std::uint64_t{64} << 20;

/// How many bytes at the end of an archive hold its end records whatever its comment: the end
/// of central directory record with the longest comment, the ZIP64 locator and the ZIP64 record.
inline constexpr std::uint64_t kEndSearch = 22 + 65535 + 20 + 56;

/// The central directory's place, from the end records.
struct Directory {
  std::uint64_t offset = 0;   // of the central directory
  std::uint64_t size = 0;     // of the central directory
  std::uint64_t entries = 0;  // declared number of entries
  /// Where the records after the entries begin: the ZIP64 record when there is one, else the end
  /// of central directory record. Everything from `offset` on is the directory and its records.
  std::uint64_t records = 0;
};

/// Finds the end records in `tail`, the last bytes of an archive of `file_size` bytes, beginning
/// at `tail_offset`. The ZIP64 record must lie within `tail` too. None when they are missing or
/// name places outside the archive, or a directory larger than `kLargestDirectory`, or a
/// multi-disk archive.
std::optional<Directory> find_directory(std::span<const std::uint8_t> tail,
                                        std::uint64_t tail_offset, std::uint64_t file_size);

/// Every end record in `tail` (as `find_directory` takes them) whose comment stays within the
/// archive, from the last to the first: what a reader that does not insist on the comment
/// reaching the end may take. More than one whose central directory reads means that two
/// readers may see two archives in the same bytes.
std::vector<Directory> find_directories(std::span<const std::uint8_t> tail,
                                        std::uint64_t tail_offset, std::uint64_t file_size);

/// What a local header and a central directory entry both tell of an entry.
struct EntryFields {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  bool operator==(const EntryFields&) const = default;
};

/// A central directory entry.
struct Entry : EntryFields {
  std::uint64_t local_offset = 0;
  std::uint16_t made_by = 0;  // version made by: the system in the high byte
  std::uint32_t external_attributes = 0;
  // What a local header repeats besides the fields above.
  std::uint16_t version_needed = 0;
  std::uint16_t mod_time = 0;  // MS-DOS time and date
  std::uint16_t mod_date = 0;
};

/// The entries of the central directory `bytes` (exactly the directory's bytes), which must hold
/// `count` entries that fill it. ZIP64 extra fields are read. None for anything malformed.
std::optional<std::vector<Entry>> read_directory(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t count);

/// The length of a local header (fixed part, name and extra field) from its first 30 bytes; none
/// without the local header signature.
std::optional<std::uint64_t> local_header_size(std::span<const std::uint8_t> fixed);

/// General-purpose flags: the entry is encrypted; its CRC-32 and sizes follow its data (a data
/// descriptor) instead of standing in its local header.
inline constexpr std::uint16_t kEncryptedFlag = 0x0001;
inline constexpr std::uint16_t kDataDescriptorFlag = 0x0008;

/// The size of a local header's fixed part.
inline constexpr std::size_t kLocalFixed = 30;

/// A local header, as an archive read front to back finds it before its entry's data.
using LocalHeader = EntryFields;

/// The local header in `bytes`, exactly its `local_header_size` bytes. Sizes that do not fit
/// their fields are read from the ZIP64 extra field. None for anything malformed.
std::optional<LocalHeader> read_local_header(std::span<const std::uint8_t> bytes);

/// The largest data descriptor: signature, CRC-32 and two sizes of 8 bytes.
inline constexpr std::size_t kLargestDescriptor = 24;

/// The length of the data descriptor at the front of `bytes` (`kLargestDescriptor` of them, or
/// all there are) that gives `crc`, `compressed` and `uncompressed`: with its signature or
/// without, the sizes in 4 bytes each or in 8. Every form is tried, the signed and the short one
/// first; none when no form gives those values.
std::optional<std::size_t> data_descriptor_size(std::span<const std::uint8_t> bytes,
                                                std::uint32_t crc, std::uint64_t compressed,
                                                std::uint64_t uncompressed);

}  // namespace velmora::logic::zip
