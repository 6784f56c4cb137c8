// The end records and central directory read by hand from hostile bytes: a real archive reads
// back as libzip wrote it, and each field pushed out of its bounds is refused without reading
// outside the bytes given.

#include "zip/zip_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/zip_maker.h"

namespace velmora::logic::zip {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::make_zip;

Bytes archive() {
  return make_zip({{"a.txt", std::string(1000, 'a'), ZIP_CM_DEFLATE, std::nullopt},
                   {"dir/", "", ZIP_CM_STORE, std::nullopt},
                   {"dir/b.bin", std::string(300, 'b'), ZIP_CM_STORE, 0100750}});
}

// ZIP fields are little-endian: 0x04034b50 is written as 50 4b 03 04, "PK" 3 4. Writing through
// at() makes a wrong offset throw instead of writing past the vector.
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<std::uint8_t>(value);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

// An end record is 22 bytes plus its comment, so this holds only while the comment is empty and
// the archive's length is unchanged. Cases that insert bytes take the position first.
std::size_t end_record(const Bytes& bytes) {
  return bytes.size() - 22;
}
// The signature of a central directory header; the first one belongs to a.txt. The cases add the
// offsets of that header's fields to it.
std::size_t first_entry(const Bytes& bytes) {
  return test_support::find_bytes(bytes, std::string("PK\x01\x02", 4));
}

// Reads the whole archive as the plan does: end records, then the directory.
std::optional<std::vector<Entry>> read_all(const Bytes& bytes) {
  // The whole archive is passed as its own tail, so the tail starts at 0 and the offset found can
  // be used directly on `bytes`.
  auto directory = find_directory(bytes, 0, bytes.size());
  if (!directory) return std::nullopt;
  return read_directory(std::span(bytes).subspan(directory->offset, directory->size),
                        directory->entries);
}

TEST(ZipLayoutTest, ReadsWhatLibzipWrote) {
  const Bytes bytes = archive();
  auto entries = read_all(bytes);
  ASSERT_TRUE(entries.has_value());
  // "dir/" counts as an entry of its own, which puts b.bin at index 2.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[0].uncompressed, 1000u);
  EXPECT_EQ((*entries)[2].name, "dir/b.bin");
  EXPECT_EQ((*entries)[2].method, 0);
  EXPECT_EQ((*entries)[2].compressed, 300u);
  // Made on Unix, with the mode in the high half of the external attributes.
  EXPECT_EQ((*entries)[2].made_by >> 8, 3);
  EXPECT_EQ((*entries)[2].external_attributes >> 16, 0100750u);
  // A local header is 30 fixed bytes, the name (9 for "dir/b.bin") and an extra field. The extra's
  // length is not assumed but worked out from where the stored data starts, less the header's
  // offset and those 39 bytes.
  EXPECT_EQ(local_header_size(std::span(bytes).subspan((*entries)[2].local_offset)),
            30u + 9u +
                (test_support::find_bytes(bytes, std::string(300, 'b')) -
                 (*entries)[2].local_offset - 30 - 9));
  // Found from a tail alone too.
  const std::size_t tail = 40;
  // Forty bytes hold the end record and only the last 18 bytes before it. The second argument says
  // where the tail starts, so the positions returned still count from the archive's start.
  auto directory = find_directory(std::span(bytes).subspan(bytes.size() - tail),
                                  bytes.size() - tail, bytes.size());
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(directory->entries, 3u);
  EXPECT_EQ(directory->records, bytes.size() - 22);
}

TEST(ZipLayoutTest, LocalHeadersTellWhatTheDirectoryTells) {
  const Bytes bytes = archive();
  auto entries = read_all(bytes);
  ASSERT_TRUE(entries.has_value());
  for (const Entry& entry : *entries) {
    SCOPED_TRACE(entry.name);
    const auto at = std::span(bytes).subspan(entry.local_offset);
    const auto size = local_header_size(at);
    ASSERT_TRUE(size.has_value());
    const auto header = read_local_header(at.first(*size));
    ASSERT_TRUE(header.has_value());
    // The cast narrows the entry to the part it shares with a local header; what only the
    // directory knows, such as the local offset, is not compared.
    EXPECT_EQ(*header, static_cast<const EntryFields&>(entry));
    // Exactly the header's bytes, no fewer and no more.
    EXPECT_FALSE(read_local_header(at.first(*size - 1)).has_value());
    EXPECT_FALSE(read_local_header(at.first(*size + 1)).has_value());
  }
}

// A local header for "n" with sizes marked as too large for their fields and `extra` after it.
Bytes zip64_header(const Bytes& extra) {
  // Offsets in the fixed part: 14 is the CRC, 18 the compressed and 22 the original size, 26 and
  // 28 the lengths of name and extra. 0xFFFFFFFF in a size sends the reader to the ZIP64 field.
  Bytes header(30, 0);
  put32(header, 0, 0x04034b50);
  put16(header, 8, 0);
  put32(header, 14, 0x12345678);
  put32(header, 18, 0xFFFFFFFF);
  put32(header, 22, 0xFFFFFFFF);
  put16(header, 26, 1);
  put16(header, 28, static_cast<std::uint16_t>(extra.size()));
  header.push_back('n');
  header.insert(header.end(), extra.begin(), extra.end());
  return header;
}

TEST(ZipLayoutTest, LocalHeadersReadTheirZip64Sizes) {
  Bytes field(20, 0);
  // Id 1, then the length of what follows: two sizes of 8 bytes, 16 in all. The original size
  // comes first here, while the fixed header has the compressed one first; the different values
  // below would show a swap.
  put16(field, 0, 0x0001);
  put16(field, 2, 16);
  put32(field, 4, 0x00000005);  // original size 0x1'0000'0005
  put32(field, 8, 1);
  put32(field, 12, 0x00000007);  // compressed size 0x2'0000'0007
  put32(field, 16, 2);
  const auto header = read_local_header(zip64_header(field));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->uncompressed, 0x100000005u);
  EXPECT_EQ(header->compressed, 0x200000007u);
  EXPECT_EQ(header->crc, 0x12345678u);

  // A well-formed field with another id: the reader must not take its bytes for sizes.
  Bytes other(8, 0);
  put16(other, 0, 0x5455);
  put16(other, 2, 4);
  EXPECT_FALSE(read_local_header(zip64_header(other)).has_value()) << "no ZIP64 field";
  // Its 8 bytes hold one size, but the header marks both as too large.
  Bytes short_field(12, 0);
  put16(short_field, 0, 0x0001);
  put16(short_field, 2, 8);
  EXPECT_FALSE(read_local_header(zip64_header(short_field)).has_value()) << "one size only";
  // Claims 40 bytes where 16 follow.
  Bytes beyond = field;
  put16(beyond, 2, 40);
  EXPECT_FALSE(read_local_header(zip64_header(beyond)).has_value()) << "field beyond the extra";
}

// `spoil` damages a valid archive in place. `name` becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct Hostile {
  std::string name;
  std::function<void(Bytes&)> spoil;
};

class ZipLayoutHostileTest : public ::testing::TestWithParam<Hostile> {};

// Each case spoils an archive built afresh, so no damage carries over. Either step of read_all may
// be the one that refuses.
TEST_P(ZipLayoutHostileTest, IsRefused) {
  Bytes bytes = archive();
  GetParam().spoil(bytes);
  EXPECT_FALSE(read_all(bytes).has_value());
}

// Offsets from the end record: 4 is the disk number, 8 and 10 the entry counts for this disk and
// in total, 12 the directory's size, 16 its offset, 20 the comment's length. From a directory
// header: 20 is the compressed size, 28 and 30 the lengths of name and extra, 34 the disk, 42 the
// local header's offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipLayoutHostileTest,
    ::testing::Values(
        Hostile{"NoEndRecord", [](Bytes& b) { b.resize(b.size() - 1); }},
        Hostile{"DirectoryBeyondTheEnd",
                [](Bytes& b) { put32(b, end_record(b) + 16, 0xFFFFFF00); }},
        Hostile{"DirectoryLargerThanTheArchive",
                [](Bytes& b) { put32(b, end_record(b) + 12, 0x7FFFFFFF); }},
        Hostile{"DirectoryShorterThanItsEntries",
                [](Bytes& b) {
                  const std::size_t e = end_record(b);
                  // Size and offset change together, so the directory still ends where the end
                  // record starts. Only the count is impossible: a header takes at least 46 bytes,
                  // so 60 bytes hold one entry, not three.
                  put32(b, e + 12, 60);
                  put32(b, e + 16, static_cast<std::uint32_t>(e - 60));
                }},
        Hostile{"AbsurdCount",
                [](Bytes& b) {
                  // Both counts change, so they still agree with each other. 0xFFFE is the largest
                  // count that is not the ZIP64 mark 0xFFFF; so many entries would need about 3 MB
                  // of directory.
                  put16(b, end_record(b) + 8, 0xFFFE);
                  put16(b, end_record(b) + 10, 0xFFFE);
                }},
        Hostile{"FewerEntriesThanTheDirectoryHolds",
                [](Bytes& b) {
                  // Two entries would read well, but the third one's bytes are then left over in
                  // the directory, and that must be refused too.
                  put16(b, end_record(b) + 8, 2);
                  put16(b, end_record(b) + 10, 2);
                }},
        Hostile{"CommentLongerThanTheArchive",
                [](Bytes& b) { put16(b, end_record(b) + 20, 0xFFFF); }},
        Hostile{"SecondDisk", [](Bytes& b) { put16(b, end_record(b) + 4, 1); }},
        Hostile{"NameBeyondTheDirectory", [](Bytes& b) { put16(b, first_entry(b) + 28, 0xFFFF); }},
        Hostile{"ExtraFieldBeyondItsEntry",
                [](Bytes& b) { put16(b, first_entry(b) + 30, 0xFFFF); }},
        Hostile{"SizeMarkedZip64WithoutItsField",
                [](Bytes& b) { put32(b, first_entry(b) + 20, 0xFFFFFFFF); }},
        Hostile{"OffsetMarkedZip64WithoutItsField",
                [](Bytes& b) { put32(b, first_entry(b) + 42, 0xFFFFFFFF); }},
        Hostile{"EntryOnAnotherDisk", [](Bytes& b) { put16(b, first_entry(b) + 34, 3); }},
        Hostile{"Zip64LocatorPointingOutside",
                [](Bytes& b) {
                  // A locator before the end record naming a record past the archive.
                  const std::size_t e = end_record(b);
                  // A ZIP64 locator is 20 bytes: signature, disk, the record's 8-byte offset at 8
                  // and the number of disks at 16. It stands directly before the end record.
                  Bytes locator(20, 0);
                  put32(locator, 0, 0x07064b50);
                  put32(locator, 8, 0xFFFFFFF0);
                  put32(locator, 16, 1);
                  b.insert(b.begin() + static_cast<std::ptrdiff_t>(e), locator.begin(),
                           locator.end());
                }},
        Hostile{"Zip64RecordWithAbsurdFields",
                [](Bytes& b) {
                  const std::size_t e = end_record(b);
                  // A ZIP64 end record of 56 bytes with its locator right behind it, both inserted
                  // before the ordinary end record.
                  Bytes records(56 + 20, 0);
                  put32(records, 0, 0x06064b50);
                  put32(records, 32, 0xFFFFFFFF);  // entries, low half
                  put32(records, 24, 0xFFFFFFFF);
                  put32(records, 40, 0xFFFFFFFF);  // directory size, low half
                  // With both halves set, the size reads as 2^64 - 1, the largest value the field
                  // can hold.
                  put32(records, 44, 0xFFFFFFFF);
                  put32(records, 56, 0x07064b50);
                  // The record is inserted at `e`, so this locator points at it correctly, unlike
                  // the one in the case before.
                  put32(records, 56 + 8, static_cast<std::uint32_t>(e));
                  put32(records, 56 + 16, 1);
                  b.insert(b.begin() + static_cast<std::ptrdiff_t>(e), records.begin(),
                           records.end());
                }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::logic::zip
