// The end records and central directory read by hand from hostile bytes: a real archive reads
// back as libzip wrote it, and each field pushed out of its bounds is refused without reading
// outside the bytes given.

#include "logic/zip_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "logic/zip_maker.h"

namespace velmora::logic::zip {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::make_zip;

// Three kinds of entry for the checks below: a deflated file, a folder, and a stored file with a
// Unix mode. Stored data stays as it is, so the 300 'b' bytes can be searched for in the finished
// archive.
Bytes archive() {
  return make_zip({{"a.txt", std::string(1000, 'a'), ZIP_CM_DEFLATE, std::nullopt},
                   {"dir/", "", ZIP_CM_STORE, std::nullopt},
                   {"dir/b.bin", std::string(300, 'b'), ZIP_CM_STORE, 0100750}});
}

// Writes `value` low byte first, as ZIP stores its numbers: 0x07064b50 becomes 50 4B 06 07, the
// locator's "PK\x06\x07". `at` throws on an offset past the end, so a wrong offset in a case
// cannot write outside the vector.
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<std::uint8_t>(value);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

// Holds only while the archive has no comment, as `make_zip` sets none: the 22 fixed bytes are
// then the last ones. Cases that insert bytes must take this offset first.
std::size_t end_record(const Bytes& bytes) { return bytes.size() - 22; }
std::size_t first_entry(const Bytes& bytes) {
  return test_support::find_bytes(bytes, std::string("PK\x01\x02", 4));
}

// Reads the whole archive as the plan does: end records, then the directory.
std::optional<std::vector<Entry>> read_all(const Bytes& bytes) {
  // The whole archive is given as its own tail, so the tail starts at 0.
  auto directory = find_directory(bytes, 0, bytes.size());
  if (!directory) return std::nullopt;
  // `subspan` checks no bounds, so the offset and size from `find_directory` must already lie
  // within `bytes`.
  return read_directory(std::span(bytes).subspan(directory->offset, directory->size),
                        directory->entries);
}

TEST(ZipLayoutTest, ReadsWhatLibzipWrote) {
  const Bytes bytes = archive();
  auto entries = read_all(bytes);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[0].uncompressed, 1000u);
  EXPECT_EQ((*entries)[2].name, "dir/b.bin");
  EXPECT_EQ((*entries)[2].method, 0);
  EXPECT_EQ((*entries)[2].compressed, 300u);
  // Made on Unix, with the mode in the high half of the external attributes.
  EXPECT_EQ((*entries)[2].made_by >> 8, 3);
  EXPECT_EQ((*entries)[2].external_attributes >> 16, 0100750u);
  // The bracket is the length of the local extra field, whatever libzip wrote there. The sum is
  // thus the distance from the local header to the data: 39 without an extra field, more with one.
  EXPECT_EQ(local_header_size(std::span(bytes).subspan((*entries)[2].local_offset)),
            30u + 9u + (test_support::find_bytes(bytes, std::string(300, 'b')) -
                        (*entries)[2].local_offset - 30 - 9));
  // Found from a tail alone too.
  const std::size_t tail = 40;
  // 40 bytes hold the end record and only the last 18 bytes of the directory. The second argument
  // places the tail in the archive, so `records` comes back as an offset from the archive's start.
  auto directory =
      find_directory(std::span(bytes).subspan(bytes.size() - tail), bytes.size() - tail, bytes.size());
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(directory->entries, 3u);
  EXPECT_EQ(directory->records, bytes.size() - 22);
}

// One way to damage a good archive. `name` becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct Hostile {
  std::string name;
  std::function<void(Bytes&)> spoil;
};

class ZipLayoutHostileTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(ZipLayoutHostileTest, IsRefused) {
  // Built anew for each case, so one case's damage never reaches another.
  Bytes bytes = archive();
  GetParam().spoil(bytes);
  // Passes whichever of the two steps refuses, the search for the directory or the reading of it.
  EXPECT_FALSE(read_all(bytes).has_value());
}

// Apart from the two cases marked Zip64, the 32-bit values stay below 0xFFFFFFFF, which would send
// a reader to a Zip64 field instead of being taken as a size or offset.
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
                  // 60 bytes have room for one 46-byte fixed header at most, while the count still
                  // says three. The offset moves along so that the directory still ends at the end
                  // record.
                  put32(b, e + 12, 60);
                  put32(b, e + 16, static_cast<std::uint32_t>(e - 60));
                }},
        Hostile{"AbsurdCount",
                [](Bytes& b) {
                  // 65534 is the largest count that is not the Zip64 mark 0xFFFF. Its fixed
                  // headers alone would need about 3 MB. Both counts, for this disk and in total,
                  // change together so that they agree.
                  put16(b, end_record(b) + 8, 0xFFFE);
                  put16(b, end_record(b) + 10, 0xFFFE);
                }},
        Hostile{"FewerEntriesThanTheDirectoryHolds",
                [](Bytes& b) {
                  // Two entries are read and the third is left over inside the stated directory
                  // size.
                  put16(b, end_record(b) + 8, 2);
                  put16(b, end_record(b) + 10, 2);
                }},
        Hostile{"CommentLongerThanTheArchive",
                [](Bytes& b) { put16(b, end_record(b) + 20, 0xFFFF); }},
        Hostile{"SecondDisk", [](Bytes& b) { put16(b, end_record(b) + 4, 1); }},
        Hostile{"NameBeyondTheDirectory",
                [](Bytes& b) { put16(b, first_entry(b) + 28, 0xFFFF); }},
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
                  Bytes locator(20, 0);
                  put32(locator, 0, 0x07064b50);
                  // The upper half of the 64-bit offset stays zero, so the record is named just
                  // below 4 GiB.
                  put32(locator, 8, 0xFFFFFFF0);
                  put32(locator, 16, 1);
                  // Goes directly before the end record, where a locator belongs. The directory
                  // lies earlier, so its offset and size stay right.
                  b.insert(b.begin() + static_cast<std::ptrdiff_t>(e), locator.begin(),
                           locator.end());
                }},
        Hostile{"Zip64RecordWithAbsurdFields",
                [](Bytes& b) {
                  const std::size_t e = end_record(b);
                  // A Zip64 end record of 56 bytes and its 20-byte locator in one buffer, so that
                  // the locator ends where the end record begins.
                  Bytes records(56 + 20, 0);
                  put32(records, 0, 0x06064b50);
                  put32(records, 32, 0xFFFFFFFF);  // entries, low half
                  put32(records, 24, 0xFFFFFFFF);
                  put32(records, 40, 0xFFFFFFFF);  // directory size, low half
                  // With both halves set the size is 2^64 - 1, while the directory offset at 48
                  // stays 0.
                  put32(records, 44, 0xFFFFFFFF);
                  put32(records, 56, 0x07064b50);
                  // `e` was taken before the insertion and is where the record lands, so this
                  // locator points at a real record and its fields are what is absurd.
                  put32(records, 56 + 8, static_cast<std::uint32_t>(e));
                  put32(records, 56 + 16, 1);
                  b.insert(b.begin() + static_cast<std::ptrdiff_t>(e), records.begin(),
                           records.end());
                }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::logic::zip
