// The pipeline cache file: the checks that keep anything but the device's own cache data from
// reaching its driver, and the file's reading and writing.

#include "vulkan/pipeline_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support/cache_by_hand.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::gui {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Builds pipeline cache bytes for one made-up device and takes them through the header check, the
// file format and the file on disk in turn. `device()` and `cache_data()` give the same bytes on
// each call, so a case can alter a fresh copy and let that change alone decide the outcome. The
// expected CRC-32 is a fixed number, and most files to be read come from `cache_file_by_hand`, so
// the writer and reader are not merely checked against each other.
VkPhysicalDeviceProperties device() {
  VkPhysicalDeviceProperties properties{};
  properties.vendorID = 0x10de;
  properties.deviceID = 0x2204;
  for (std::uint8_t i = 0; i < VK_UUID_SIZE; ++i) properties.pipelineCacheUUID[i] = 0xa0 + i;
  return properties;
}

// Shifting makes the byte order the same on any host: 0x10de is stored as de 10 00 00. The four
// bytes from `at` must already exist, since the indexing does not grow the vector.
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A cache of `device()`'s driver: its header (least significant bytes first) and `payload`
// bytes.
Bytes cache_data(std::size_t payload = 100) {
  Bytes data(32 + payload);
  put_u32(data, 0, 32);
  put_u32(data, 4, VK_PIPELINE_CACHE_HEADER_VERSION_ONE);
  put_u32(data, 8, device().vendorID);
  put_u32(data, 12, device().deviceID);
  std::memcpy(data.data() + 16, device().pipelineCacheUUID, VK_UUID_SIZE);
  // The values wrap at 256: byte 36 is 252 and byte 37 is 3. Changing this pattern, the device's
  // fields or the default payload size calls for a new `kCrcOfCacheData`.
  for (std::size_t i = 32; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  return data;
}

// The CRC-32 of `cache_data()`, header and payload, as Python's zlib.crc32 gives it.
constexpr std::uint32_t kCrcOfCacheData = 0x2601b31c;

// The swapped size, 0x20000000, is stored as 00 00 00 20, which is how 32 looks with its most
// significant byte first. The UUID case alters only the last byte, af to ae, so a comparison that
// stops early is caught.
TEST(PipelineCache, TakesOnlyTheHeaderOfTheDevicesDriver) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool fits;
  } const cases[] = {
      {"the device's cache", [](Bytes&) {}, true},
      {"a header alone", [](Bytes& d) { d.resize(32); }, true},
      {"shorter than a header", [](Bytes& d) { d.resize(31); }, false},
      {"nothing", [](Bytes& d) { d.clear(); }, false},
      {"another header size", [](Bytes& d) { put_u32(d, 0, 36); }, false},
      {"a header size with its bytes swapped", [](Bytes& d) { put_u32(d, 0, 0x20000000); }, false},
      {"another header version", [](Bytes& d) { put_u32(d, 4, 2); }, false},
      {"another vendor", [](Bytes& d) { put_u32(d, 8, 0x1002); }, false},
      {"another device", [](Bytes& d) { put_u32(d, 12, 0x2205); }, false},
      {"another driver build (UUID)", [](Bytes& d) { d[31] ^= 1; }, false},
  };
  for (const Case& c : cases) {
    Bytes data = cache_data();
    c.change(data);
    EXPECT_EQ(cache_fits_device(data, device()), c.fits) << c.name;
  }
}

TEST(PipelineCache, TellsAFileCutShortOrDamagedFromAWholeOne) {
  const Bytes data = cache_data();
  // The writer's file: the data, then the CRC-32 of all of it, least significant byte first.
  Bytes file = data;
  // Appends 1c b3 01 26, which makes the 132 bytes of data a file of 136.
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(kCrcOfCacheData >> (8 * i)));
  EXPECT_EQ(cache_file_bytes(data), file);
  EXPECT_EQ(testing::cache_file_by_hand(data), file);
  const auto whole = cache_data_in(file);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(Bytes(whole->begin(), whole->end()), data);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  } const cases[] = {
      {"cut short by a byte", [](Bytes& f) { f.pop_back(); }},
      {"cut to the header", [](Bytes& f) { f.resize(32); }},
      {"a byte more", [](Bytes& f) { f.push_back(0); }},
      {"a bit of the data flipped", [](Bytes& f) { f[40] ^= 0x10; }},
      {"a bit of the header flipped", [](Bytes& f) { f[9] ^= 0x01; }},
      {"a bit of the CRC-32 flipped", [](Bytes& f) { f.back() ^= 0x80; }},
      {"zeros", [](Bytes& f) { std::fill(f.begin(), f.end(), 0); }},
      {"empty", [](Bytes& f) { f.clear(); }},
  };
  // No device is passed here, so a changed vendor byte (`f[9]`, 10 to 11) has to be caught by the
  // CRC-32. The file of zeros fails too, because the CRC-32 of 132 zero bytes is not zero.
  for (const Case& c : cases) {
    Bytes changed = file;
    c.change(changed);
    EXPECT_FALSE(cache_data_in(changed).has_value()) << c.name;
  }
}

TEST(PipelineCache, ReadsOnlyAWholeFileOfTheDevicesDriver) {
  test_support::TempDir tmp;
  const fs::path file = tmp.path() / "pipeline_cache";
  const Bytes data = cache_data();
  auto as_text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  // `foreign` is changed before its CRC-32 is computed, so only the header check can turn it away.
  // `damaged` is changed afterwards and in the payload, so its header still fits and only the
  // CRC-32 gives it away.
  Bytes foreign = cache_data();
  put_u32(foreign, 8, 0x8086);
  Bytes damaged = testing::cache_file_by_hand(data);
  damaged[50] ^= 1;

  struct Case {
    const char* name;
    std::function<void()> prepare;
    CacheFile found;
  } const cases[] = {
      {"no file", [] {}, CacheFile::none},
      {"a folder of that name", [&] { fs::create_directory(file); }, CacheFile::none},
      {"the device's cache",
       [&] { test_support::write_bytes(file, as_text(testing::cache_file_by_hand(data))); },
       CacheFile::taken},
      {"another device's cache",
       [&] { test_support::write_bytes(file, as_text(testing::cache_file_by_hand(foreign))); },
       CacheFile::ignored},
      {"damaged", [&] { test_support::write_bytes(file, as_text(damaged)); }, CacheFile::ignored},
      {"cut short",
       [&] {
         Bytes cut = testing::cache_file_by_hand(data);
         // Leaves 68 of 136 bytes: the header is still whole and fits the device.
         cut.resize(cut.size() / 2);
         test_support::write_bytes(file, as_text(cut));
       },
       CacheFile::ignored},
      {"the driver's data without its CRC-32",
       [&] { test_support::write_bytes(file, as_text(data)); }, CacheFile::ignored},
      {"empty", [&] { test_support::write_bytes(file, ""); }, CacheFile::ignored},
  };
  for (const Case& c : cases) {
    // The case before may have left a file or a folder here; a path that does not exist is no
    // error.
    fs::remove_all(file);
    c.prepare();
    // Starts at a value that most cases do not expect, so a read that forgets to set it fails
    // them.
    CacheFile found = CacheFile::taken;
    const auto read = read_cache_file(file, device(), found);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(read.has_value(), c.found == CacheFile::taken) << c.name;
    if (read) {
      EXPECT_EQ(*read, data) << c.name;
    }
  }
}

TEST(PipelineCache, IsWrittenWholeOnlyIntoAFolderThatExists) {
  test_support::TempDir tmp;
  // `kCrcOfCacheData` does not hold for this larger payload, so the expected file is made by hand.
  const Bytes data = cache_data(1000);

  const fs::path file = tmp.path() / "pipeline_cache";
  test_support::write_bytes(file, "an older cache");
  write_cache_file(file, data);
  const Bytes made_by_hand = testing::cache_file_by_hand(data);
  EXPECT_EQ(test_support::read_bytes(file), std::string(made_by_hand.begin(), made_by_hand.end()));
  CacheFile found = CacheFile::none;
  EXPECT_EQ(read_cache_file(file, device(), found), data);
  EXPECT_FALSE(fs::exists(tmp.path() / "pipeline_cache.tmp"));
  // Counting the entries also catches a leftover under any other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  // Where the folder is missing, or is a file, nothing is made and nothing fails.
  const fs::path missing = tmp.path() / "missing" / "pipeline_cache";
  write_cache_file(missing, data);
  // Looks for the folder rather than the file, so a folder made along the way is noticed too.
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  const fs::path below_a_file = file / "pipeline_cache";
  write_cache_file(below_a_file, data);
  // The file that stood in for a folder must still hold its cache unchanged.
  EXPECT_EQ(read_cache_file(file, device(), found), data);
}

}  // namespace
}  // namespace velmora::gui
