#pragma once

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace velmora::gui {

/// A rectangle of whole pixels.
struct PixelRect {
  std::int32_t x, y;
  std::uint32_t width, height;
};

/// The clip rectangle of `draw` in pixels (`pixels_per_point` pixels per ImGui unit, measured
/// from `origin`), limited to an output of `width` x `height` pixels; nothing when it covers
/// none of it.
inline std::optional<PixelRect> clip_in_pixels(const ImDrawCmd& draw, ImVec2 origin,
                                               float pixels_per_point, float width, float height) {
  const float x0 = std::max(0.0f, (draw.ClipRect.x - origin.x) * pixels_per_point);
  const float y0 = std::max(0.0f, (draw.ClipRect.y - origin.y) * pixels_per_point);
  const float x1 = std::min(width, (draw.ClipRect.z - origin.x) * pixels_per_point);
  const float y1 = std::min(height, (draw.ClipRect.w - origin.y) * pixels_per_point);
  if (!(x1 > x0 && y1 > y0)) return std::nullopt;
  // Both corners are at or right of and below the origin: whole pixels are the floor.
  const float left = std::floor(x0);
  const float top = std::floor(y0);
  return PixelRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                   static_cast<std::uint32_t>(std::lround(x1 - left)),
                   static_cast<std::uint32_t>(std::lround(y1 - top))};
}

}  // namespace velmora::gui
