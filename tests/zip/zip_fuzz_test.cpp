// Seeded random mutations of real archives. The readers of an archive's layout, fed straight from
// the network, never return a place or a size outside their input and never allocate from a count
// that the input cannot hold; and the same bytes always install the same files, whether the
// archive was unpacked while it downloaded or whole. Deterministic: a fixed seed and a fixed
// number of mutations, so a failure is reproduced by running the test again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/tree.h"
#include "test_support/unpack_streamed.h"
#include "test_support/zip_maker.h"
#include "unpack/unzip.h"
#include "zip/zip_layout.h"

namespace velmora::logic {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test_support::make_zip;
using test_support::ZipItem;

constexpr std::uint32_t kSeed = 20261218;
constexpr int kLayoutMutations = 20000;
constexpr int kUnpackMutations = 300;

std::vector<Bytes> seeds() {
  std::vector<ZipItem> many;
  for (int i = 0; i < 80; ++i) {
    many.push_back({"many/" + std::to_string(i), std::string(i * 7, 'm'), ZIP_CM_DEFLATE, {}});
  }
  const Bytes small =
      make_zip({{"stored.txt", "stored", ZIP_CM_STORE, std::nullopt},
                {"dir/", "", ZIP_CM_STORE, 040755},
                {"dir/deflated.bin", std::string(3000, 'd'), ZIP_CM_DEFLATE, 0100755},
                {"dir/b.bz2", "bzip2 data", ZIP_CM_BZIP2, std::nullopt},
                {"f", "one", ZIP_CM_STORE, std::nullopt},
                {"g", "two", ZIP_CM_STORE, std::nullopt}});
  return {small, make_zip(many), test_support::with_second_end_record(small),
          test_support::make_zip64({{"a.bin", std::string(2000, 'a'), 2000}, {"b.bin", "bee", 3}})};
}

// Signatures and values that steer a mutation towards the readers' decisions.
const std::vector<Bytes> kTokens = {
    {'P', 'K', 1, 2}, {'P', 'K', 3, 4}, {'P', 'K', 5, 6},
    {'P', 'K', 6, 6}, {'P', 'K', 6, 7}, {0xff, 0xff, 0xff, 0xff},
    {0xff, 0xff},     {0, 0, 0, 0},     {1, 0},
    {0x2d, 0},
};

Bytes mutate(Bytes bytes, std::mt19937& random) {
  const auto pick = [&random](std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (std::size_t steps = 1 + pick(4); steps > 0 && !bytes.empty(); --steps) {
    // Most changes near the end, where the end records and the directory lie.
    const std::size_t at = pick(2) == 0
                               ? pick(bytes.size())
                               : bytes.size() - 1 - pick(std::min<std::size_t>(bytes.size(), 400));
    switch (pick(6)) {
      case 0:
        bytes[at] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        bytes[at] = pick(2) == 0 ? 0 : 0xff;
        break;
      case 2: {
        const Bytes& token = kTokens[pick(kTokens.size())];
        for (std::size_t i = 0; i < token.size() && at + i < bytes.size(); ++i)
          bytes[at + i] = token[i];
        break;
      }
      case 3:
        bytes.erase(
            bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1 + pick(40))));
        break;
      case 4: {
        const Bytes& token = kTokens[pick(kTokens.size())];
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
        break;
      }
      default:
        bytes.resize(at);
        break;
    }
  }
  return bytes;
}

// A place in the archive that its reader returned: within the archive.
void expect_inside(const zip::Directory& directory, std::uint64_t size) {
  EXPECT_LE(directory.records, size);
  EXPECT_LE(directory.offset, directory.records);
  EXPECT_EQ(directory.records - directory.offset, directory.size);
  EXPECT_LE(directory.size, zip::kLargestDirectory);
  EXPECT_LE(directory.entries, directory.size / 46);
}

TEST(ZipLayoutFuzz, ReadersStayInsideTheirInput) {
  std::mt19937 random(kSeed);
  const std::vector<Bytes> originals = seeds();
  int directories_read = 0;
  int headers_read = 0;
  for (int n = 0; n < kLayoutMutations; ++n) {
    const Bytes bytes = mutate(originals[static_cast<std::size_t>(n) % originals.size()], random);
    SCOPED_TRACE("mutation " + std::to_string(n));
    const std::uint64_t size = bytes.size();
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, zip::kEndSearch);
    const std::span<const std::uint8_t> tail(bytes.data() + (size - tail_size), tail_size);
    const auto found = zip::find_directory(tail, size - tail_size, size);
    const auto all = zip::find_directories(tail, size - tail_size, size);
    for (const zip::Directory& d : all) expect_inside(d, size);
    if (found) {
      expect_inside(*found, size);
      // The end record whose comment reaches the end is one of those that any reader may take.
      EXPECT_TRUE(std::ranges::any_of(all, [&](const zip::Directory& d) {
        return d.records == found->records && d.offset == found->offset;
      }));
      const std::span<const std::uint8_t> directory(bytes.data() + found->offset, found->size);
      if (const auto entries = zip::read_directory(directory, found->entries)) {
        ++directories_read;
        EXPECT_EQ(entries->size(), found->entries);
        std::uint64_t names = 0;
        for (const zip::Entry& entry : *entries) names += entry.name.size();
        EXPECT_LE(names, found->size);
      }
    }
    if (bytes.size() >= zip::kLocalFixed) {
      const auto length = zip::local_header_size(std::span(bytes).first(zip::kLocalFixed));
      if (length && *length <= bytes.size()) {
        if (const auto header = zip::read_local_header(std::span(bytes).first(*length))) {
          ++headers_read;
          EXPECT_LE(header->name.size(), *length);
        }
      }
    }
  }
  // A reader that refused everything would pass the checks above.
  EXPECT_GE(directories_read, kLayoutMutations / 10);
  EXPECT_GE(headers_read, kLayoutMutations / 2);
}

TEST(ZipLayoutFuzz, TheSameBytesInstallTheSameFilesWhetherUnpackedAheadOrNot) {
  std::mt19937 random(kSeed + 1);
  const std::vector<Bytes> originals = seeds();
  int installed = 0;
  int taken = 0;
  for (int n = 0; n < kUnpackMutations; ++n) {
    // Some archives go through unchanged: the property must also hold where everything agrees.
    const Bytes& original = originals[static_cast<std::size_t>(n) % originals.size()];
    const Bytes bytes = n % 10 == 0 ? original : mutate(original, random);
    SCOPED_TRACE("mutation " + std::to_string(n));
    test_support::TempDir dir;
    const fs::path file = dir.path() / "archive.zip";
    test_support::write_bytes(file, bytes);
    auto opened = platform::File::open_read(file);
    ASSERT_TRUE(opened.has_value());
    const auto whole = unzip(std::move(*opened), dir.path() / "whole" / "client");
    const auto streamed = test_support::unpack_streamed(bytes, dir.path() / "streamed.zip",
                                                        dir.path() / "streamed" / "client");
    EXPECT_EQ(whole ? std::string() : whole.error().message(),
              streamed.result ? std::string() : streamed.result.error().message());
    EXPECT_EQ(test_support::snapshot(dir.path() / "whole"),
              test_support::snapshot(dir.path() / "streamed"));
    installed += whole ? 1 : 0;
    taken += streamed.taken ? 1 : 0;
  }
  EXPECT_GE(installed, kUnpackMutations / 10);
  EXPECT_GE(taken, kUnpackMutations / 20);
}

}  // namespace
}  // namespace velmora::logic
