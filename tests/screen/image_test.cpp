// The PNG decoder's output transformations, the embedded logo and the conversion of its pixels
// to premultiplied alpha in linear light.

#include "screen/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::gui {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One image for encode() to write. The samples must hold whole rows of equal byte length and the
// height must not be zero, because the row stride is found by division. An empty palette or
// transparency leaves out its chunk.
struct PngInput {
  std::uint32_t width;
  std::uint32_t height;
  int bit_depth;
  int color_type;
  Bytes samples;       // packed rows as stored in the file
  Bytes palette;       // RGB triples, for palette images
  Bytes transparency;  // tRNS alpha values, for palette images
};

// libpng's write callback. It runs many times per file, so it appends to the vector that encode()
// registered as the I/O pointer.
void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Encodes a PNG file with libpng; the test data are small and always valid.
Bytes encode(const PngInput& input) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, &append, nullptr);
  png_set_IHDR(png, info, input.width, input.height, input.bit_depth, input.color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  // A trailing group of fewer than three bytes is dropped.
  for (std::size_t i = 0; i + 2 < input.palette.size(); i += 3) {
    palette.push_back({input.palette[i], input.palette[i + 1], input.palette[i + 2]});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  // This list may be shorter than the palette, and the entries it doesn't reach count as opaque.
  // With {128} and two colours, index 0 decodes to alpha 128 and index 1 to 255.
  if (!input.transparency.empty()) {
    png_set_tRNS(png, info, input.transparency.data(), static_cast<int>(input.transparency.size()),
                 nullptr);
  }
  // The header, palette and transparency go out here, so they must be set before this call, and
  // rows can only follow it.
  png_write_info(png, info);
  // Bytes per row, not pixels: four one-bit pixels in one row have a stride of 1.
  const std::size_t stride = input.samples.size() / input.height;
  Bytes samples = input.samples;
  for (std::uint32_t y = 0; y < input.height; ++y) png_write_row(png, samples.data() + y * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The name becomes part of the GoogleTest test name, so it may hold only letters, digits and
// underscores. The expected bytes have as many channels as the decoder leaves, from one for grey
// to four for RGBA.
struct DecodeCase {
  const char* name;
  PngInput png;
  Bytes expected;
};

class DecodePng : public testing::TestWithParam<DecodeCase> {};

// Each case goes through encode() and back, so the expected bytes show only what decoding changes.
// The first assertion stops the test before a failed result is dereferenced.
TEST_P(DecodePng, AppliesOnlyTheStandardTransformations) {
  const DecodeCase& c = GetParam();
  auto image = decode_png(encode(c.png));
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, c.png.width);
  EXPECT_EQ(image->height, c.png.height);
  EXPECT_EQ(image->rgba, c.expected);
}

// One-bit samples are read from the high bit down, so 1010 gives 255, 0, 255, 0 and the four low
// bits are padding. Sixteen-bit samples keep their high byte without rounding: 0x00FF becomes 0x00
// and 0xFF00 becomes 0xFF, where scaling to the nearest value would give 0x01 and 0xFE.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodePng,
    testing::Values(
        DecodeCase{"Rgba8IsUnchanged",
                   {2, 1, 8, PNG_COLOR_TYPE_RGBA, {1, 2, 3, 4, 250, 251, 252, 253}, {}, {}},
                   {1, 2, 3, 4, 250, 251, 252, 253}},
        DecodeCase{"PaletteWithTransparencyBecomesRgba",
                   {3, 1, 8, PNG_COLOR_TYPE_PALETTE, {0, 1, 1}, {10, 20, 30, 40, 50, 60}, {128}},
                   {10, 20, 30, 128, 40, 50, 60, 255, 40, 50, 60, 255}},
        DecodeCase{"PaletteWithoutTransparencyBecomesRgb",
                   {2, 1, 8, PNG_COLOR_TYPE_PALETTE, {1, 0}, {10, 20, 30, 40, 50, 60}, {}},
                   {40, 50, 60, 10, 20, 30}},
        DecodeCase{
            "GreyStaysGrey", {3, 1, 8, PNG_COLOR_TYPE_GRAY, {0, 77, 255}, {}, {}}, {0, 77, 255}},
        DecodeCase{"OneBitGreyIsExpandedToEightBits",
                   {4, 1, 1, PNG_COLOR_TYPE_GRAY, {0b1010'0000}, {}, {}},
                   {255, 0, 255, 0}},
        DecodeCase{"SixteenBitRgbaIsReducedToEightBits",
                   {1,
                    1,
                    16,
                    PNG_COLOR_TYPE_RGBA,
                    {0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF, 0xFF, 0x00},
                    {},
                    {}},
                   {0x12, 0xAB, 0x00, 0xFF}},
        DecodeCase{"SixteenBitGreyAlphaKeepsTwoChannels",
                   {2,
                    1,
                    16,
                    PNG_COLOR_TYPE_GRAY_ALPHA,
                    {0x80, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x00},
                    {},
                    {}},
                   {0x80, 0xFF, 0x00, 0x40}},
        DecodeCase{"RowsStayTopToBottom",
                   {1, 2, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6}, {}, {}},
                   {1, 2, 3, 4, 5, 6}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(DecodePngErrors, ReportsTheDecodersDiagnostic) {
  // The parentheses matter: this is 16 bytes of value 9, or 2 x 2 pixels of four channels, while
  // braces would make a two-byte vector.
  Bytes valid = encode({2, 2, 8, PNG_COLOR_TYPE_RGBA, Bytes(16, 9), {}, {}});
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"not a PNG", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}},
      {"cut after the header", Bytes(valid.begin(), valid.begin() + 40)},
      {"cut inside the image data", Bytes(valid.begin(), valid.end() - 20)},
  };
  // The signature and IHDR take 8 + 25 = 33 bytes, so the cut at 40 falls inside the next chunk's
  // length and type fields. Dropping 20 bytes removes the 12-byte IEND, the IDAT checksum and the
  // last 4 bytes of compressed data.
  for (const Case& c : cases) {
    auto image = decode_png(c.data);
    ASSERT_FALSE(image.has_value()) << c.name;
    EXPECT_FALSE(image.error().empty()) << c.name;
  }
}

TEST(LoadPng, DecodesTheEmbeddedLogo) {
  Image logo = load_png();
  EXPECT_EQ(logo.width, 420u);
  EXPECT_EQ(logo.height, 420u);
  // Stops the test on a wrong size, because the alpha lookup below indexes without a check.
  ASSERT_EQ(logo.rgba.size(), std::size_t{420} * 420 * 4);
  // Four bytes per pixel with alpha last: (210, 210) reads byte (210 * 420 + 210) * 4 + 3 =
  // 353643.
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return logo.rgba[(y * 420 + x) * 4 + 3]; };
  // The mark stands on a fully transparent background.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(419, 0), 0);
  EXPECT_EQ(alpha(0, 419), 0);
  EXPECT_EQ(alpha(419, 419), 0);
  EXPECT_EQ(alpha(210, 210), 255);
}

// A pixel whose colour is independent of its alpha, and the same pixel with its colour scaled by
// that alpha.
struct PremultiplyCase {
  Rgba8 straight;
  Rgba8 premultiplied;
};

class Premultiply : public testing::TestWithParam<PremultiplyCase> {};

TEST_P(Premultiply, WorksInLinearLight) {
  EXPECT_EQ(premultiply(GetParam().straight), GetParam().premultiplied);
}

// Colour is decoded to linear light, multiplied by alpha / 255, then encoded again. For 255 at
// alpha 128 the linear value is 0.502, which encodes to 0.737 * 255, or 188. Near black the sRGB
// curve is a straight line, so {1, 2, 3} at alpha 200 simply scales by 0.784 to 0.78, 1.57 and
// 2.35, rounded to 1, 2, 2.
INSTANTIATE_TEST_SUITE_P(
    Pixels, Premultiply,
    testing::Values(
        // Half-transparent red is darkened in linear light: 188, not 128.
        PremultiplyCase{{255, 0, 0, 128}, {188, 0, 0, 128}},
        PremultiplyCase{{128, 128, 128, 128}, {93, 93, 93, 128}},
        PremultiplyCase{{255, 255, 255, 64}, {137, 137, 137, 64}},
        PremultiplyCase{{255, 255, 255, 1}, {13, 13, 13, 1}},
        PremultiplyCase{{1, 2, 3, 200}, {1, 2, 2, 200}},
        PremultiplyCase{{10, 200, 100, 254}, {10, 200, 100, 254}},
        // Opaque pixels keep their colour; fully transparent ones become transparent black.
        PremultiplyCase{{17, 34, 51, 255}, {17, 34, 51, 255}},
        PremultiplyCase{{200, 100, 50, 0}, {0, 0, 0, 0}}));

// Three pixels cover the three kinds of alpha: partial, zero and opaque. The middle one shows that
// colour under zero alpha is cleared, not kept.
TEST(PremultipliedPixels, ConvertsEachGroupOfFour) {
  const Bytes straight = {255, 0, 0, 128, 9, 9, 9, 0, 1, 2, 3, 255};
  auto out = premultiplied_pixels(straight);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (Bytes{188, 0, 0, 128, 0, 0, 0, 0, 1, 2, 3, 255}));
}

// The length must be a multiple of four. Five bytes hold one complete pixel, yet the whole call
// fails instead of returning that pixel. Empty input is zero pixels and succeeds.
TEST(PremultipliedPixels, RefusesAShortLastGroup) {
  EXPECT_FALSE(premultiplied_pixels(Bytes{1, 2, 3, 4, 5}).has_value());
  EXPECT_FALSE(premultiplied_pixels(Bytes{1, 2, 3}).has_value());
  EXPECT_TRUE(premultiplied_pixels(Bytes{}).has_value());
}

}  // namespace
}  // namespace velmora::gui
