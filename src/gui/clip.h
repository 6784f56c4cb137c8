#pragma once

#include <imgui.h>

#include <algorithm>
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
  return PixelRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                   static_cast<std::uint32_t>(x1 - static_cast<std::int32_t>(x0) + 0.5f),
                   static_cast<std::uint32_t>(y1 - static_cast<std::int32_t>(y0) + 0.5f)};
}

}  // namespace velmora::gui
