// The picture assets as the build and the Windows resource script use them: the embedded logo's
// PNG form and the executable's icon group.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "screen/image.h"

namespace velmora::gui {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that can't be opened gives an empty vector rather than an error, so each test asserts a
// minimum size before it indexes the bytes.
Bytes read_asset(const std::string& name) {
  std::ifstream in(std::string(VELMORA_ASSETS_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Big-endian, as PNG stores its numbers: 00 00 01 A4 reads as 420. Each byte is widened before its
// shift because a plain byte promotes to signed int, which a shift by 24 could overflow. The
// caller must make sure that four bytes exist at the offset.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

TEST(LogoAsset, IsTheEmbeddedRgbaPngWithItsAncillaryChunks) {
  const Bytes file = read_asset("logo.png");
  ASSERT_GT(file.size(), 8u);
  EXPECT_EQ(file, Bytes(LOGO_PNG.begin(), LOGO_PNG.end())) << "the build embeds assets/logo.png";

  std::vector<std::string> chunks;
  // The walk starts after the 8-byte PNG signature. The condition guarantees that a chunk's length
  // and type can be read.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::uint32_t length = be32(file, at);
    chunks.emplace_back(file.begin() + at + 4, file.begin() + at + 8);
    if (chunks.back() == "IHDR") {
      EXPECT_EQ(be32(file, at + 8), 420u);
      EXPECT_EQ(be32(file, at + 12), 420u);
      EXPECT_EQ(file[at + 16], 8) << "bit depth";
      EXPECT_EQ(file[at + 17], 6) << "colour type RGBA";
      EXPECT_EQ(file[at + 20], 0) << "no interlace";
    }
    // The length counts only the data, so 12 adds the length field, type and CRC. IHDR at 8 with
    // 13 data bytes puts the next chunk at 33.
    at += 12 + length;
  }
  EXPECT_EQ(chunks,
            (std::vector<std::string>{"IHDR", "sRGB", "gAMA", "pHYs", "tEXt", "IDAT", "IEND"}));
}

TEST(IconAsset, HoldsSixImagesFromLargestToSmallest) {
  const Bytes ico = read_asset("velmora.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1) << "icon type";
  ASSERT_EQ(le16(ico, 4), 6);
  const unsigned sizes[] = {256, 128, 64, 48, 32, 16};
  for (int i = 0; i < 6; ++i) {
    // A 6-byte header precedes 16-byte directory entries, so entry 2 starts at 38.
    const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    const unsigned size = sizes[i];
    // The dimensions are single bytes, so 256 is stored as 0.
    EXPECT_EQ(ico[entry] == 0 ? 256u : ico[entry], size);
    EXPECT_EQ(ico[entry + 1] == 0 ? 256u : ico[entry + 1], size);
    EXPECT_EQ(le16(ico, entry + 6), 32) << "bits per pixel";
    const std::uint32_t length = le32(ico, entry + 8);
    const std::uint32_t offset = le32(ico, entry + 12);
    // Widening first keeps the sum from wrapping at 32 bits. This must stop the test, since the
    // copy below takes iterators from these two values.
    ASSERT_LE(std::size_t{offset} + length, ico.size()) << size;
    const Bytes image(ico.begin() + offset, ico.begin() + offset + length);
    if (size == 256) {
      auto decoded = decode_png(image);
      ASSERT_TRUE(decoded.has_value()) << "the 256-pixel image is PNG-compressed";
      EXPECT_EQ(decoded->width, 256u);
      EXPECT_EQ(decoded->rgba.size(), 256u * 256 * 4);
    } else {
      // BITMAPINFOHEADER of a 32-bit icon image: the height counts the colour rows and the mask.
      EXPECT_EQ(le32(image, 0), 40u);
      EXPECT_EQ(le32(image, 4), size);
      EXPECT_EQ(le32(image, 8), 2 * size);
      EXPECT_EQ(le16(image, 14), 32);
      // Header, 4-byte pixels, then a one-bit mask whose rows are padded to 32 bits. For size 48 a
      // mask row takes 79 / 32 * 4 = 8 bytes, giving 40 + 9216 + 384 = 9640.
      EXPECT_EQ(image.size(), 40 + size * size * 4 + (size + 31) / 32 * 4 * size);
    }
  }
}

}  // namespace
}  // namespace velmora::gui
