#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::gui {

/// The product logo as a PNG file, compiled into the executable.
extern const std::span<const std::uint8_t> LOGO_PNG;

/// Decoded pixels: rows top to bottom, pixels left to right, straight (not premultiplied) alpha.
/// For the RGBA logo that is 4 bytes per pixel (red, green, blue, alpha).
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// Decodes a PNG file. Palette images are expanded to RGB, a transparency chunk to an alpha
/// channel, bit depths below 8 to 8 bits, and 16-bit samples are reduced to 8 bits; nothing else
/// is converted (grey stays grey, an image without alpha gets none). Returns the decoder's
/// diagnostic text when the data cannot be decoded.
std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> png);

/// Decodes the embedded `LOGO_PNG`. Ends the program with a fatal error if that fails.
Image load_png();
/// The fatal error for an embedded logo that `decode_png` refused with `error`.
[[noreturn]] void logo_not_decoded(const std::string& error);

/// One RGBA pixel, 8 bits per channel, sRGB-encoded colour.
struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba8&) const = default;
};

/// Straight alpha to premultiplied alpha in linear light: alpha 255 keeps the colour, alpha 0
/// gives transparent black; otherwise each colour channel is decoded from sRGB, multiplied by
/// alpha / 255 and encoded back to sRGB (rounded). Alpha is unchanged.
Rgba8 premultiply(Rgba8 straight);

/// `premultiply` over consecutive groups of 4 bytes (red, green, blue, alpha). Returns nothing
/// when the byte count is not a multiple of 4.
std::optional<std::vector<std::uint8_t>> premultiplied_pixels(std::span<const std::uint8_t> rgba);

}  // namespace velmora::gui
