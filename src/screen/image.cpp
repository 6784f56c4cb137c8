/*
 * Decodes PNG data in memory with libpng and converts RGBA pixels to premultiplied alpha.
 * decode_png owns the libpng structures and the pixel buffer, while read_header and read_rows make
 * the reading calls that can end in a longjmp. The header has to come first because its row size
 * determines the buffer. A Reader carries the input position to the callbacks and the error text
 * back.
 */
#include "screen/image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "support/fatal.h"

namespace velmora::gui {

namespace {

// Decoder state shared with libpng's callbacks. Plain data only: libpng reports errors with
// longjmp, which must not skip C++ destructors.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
  char message[256];
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  // offset never exceeds size, so the subtraction cannot wrap, whereas offset + length could.
  // png_error does not return.
  if (reader->size - reader->offset < length) png_error(png, "premature end of data");
  std::memcpy(out, reader->data + reader->offset, length);
  reader->offset += length;
}

void on_error(png_structp png, png_const_charp message) {
  auto* reader = static_cast<Reader*>(png_get_error_ptr(png));
  // Copied because the jump leaves the frames that may hold the message; longer text is cut to 255
  // characters.
  std::snprintf(reader->message, sizeof reader->message, "%s", message);
  // libpng requires that an error handler does not return to it.
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct Header {
  png_uint_32 width;
  png_uint_32 height;
  std::size_t row_bytes;
};

// Reads the header and ancillary chunks and sets up the output transformations.
bool read_header(png_structp png, png_infop info, Header* header) {
  // Each helper sets its own jump target, since jumping into a function that has already returned
  // is undefined. Keep objects with destructors out of these two helpers.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_set_expand(png);    // palette -> RGB, tRNS -> alpha, bit depth < 8 -> 8
  png_set_strip_16(png);  // 16 -> 8 bits per sample
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  // Asked after png_read_update_info, so it counts the transformed row: 100 palette pixels with
  // tRNS take 400 bytes.
  header->row_bytes = png_get_rowbytes(png, info);
  return true;
}

bool read_rows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

double srgb_to_linear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double l) {
  return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
}

std::uint8_t premultiply_channel(std::uint8_t c, std::uint8_t a) {
  // Alpha is applied in linear light, then the result is encoded again: c = 255 with a = 128 gives
  // 188, where a plain product would give 128.
  double linear = srgb_to_linear(c / 255.0) * (a / 255.0);
  return static_cast<std::uint8_t>(
      std::lround(std::clamp(linear_to_srgb(linear), 0.0, 1.0) * 255.0));
}

}  // namespace

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  Reader reader{bytes.data(), bytes.size(), 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, &on_error, &on_warning);
  if (png == nullptr) return std::unexpected(std::string("cannot create the PNG decoder"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(std::string("cannot create the PNG decoder"));
  }
  png_set_read_fn(png, &reader, &read_bytes);

  auto fail = [&]() {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(std::string(reader.message));
  };

  Header header{};
  if (!read_header(png, info, &header)) return fail();

  Image image;
  image.width = header.width;
  image.height = header.height;
  image.rgba.assign(header.row_bytes * header.height, 0);
  // The row pointers lead into image.rgba, which must not be resized until read_rows is done. The
  // vector lives here so that a jump inside read_rows does not skip its destructor.
  std::vector<png_bytep> rows(header.height);
  for (png_uint_32 y = 0; y < header.height; ++y)
    rows[y] = image.rgba.data() + y * header.row_bytes;
  if (!read_rows(png, info, rows.data())) return fail();

  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

Image load_png() {
  auto image = decode_png(LOGO_PNG);
  // Relies on this call not returning, because the next line dereferences image.
  if (!image) logo_not_decoded(image.error());
  return std::move(*image);
}

void logo_not_decoded(const std::string& error) {
  support::fatal("Failed to decode the logo image: " + error);
}

Rgba8 premultiply(Rgba8 p) {
  if (p.a == 255) return p;
  // A fully transparent pixel loses its colour and becomes all zeros.
  if (p.a == 0) return {};
  return {premultiply_channel(p.r, p.a), premultiply_channel(p.g, p.a),
          premultiply_channel(p.b, p.a), p.a};
}

std::optional<std::vector<std::uint8_t>> premultiplied_pixels(std::span<const std::uint8_t> rgba) {
  // A trailing partial pixel rejects the whole input; empty input gives an empty vector.
  if (rgba.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    Rgba8 p = premultiply({rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]});
    out[i] = p.r;
    out[i + 1] = p.g;
    out[i + 2] = p.b;
    out[i + 3] = p.a;
  }
  return out;
}

}  // namespace velmora::gui
