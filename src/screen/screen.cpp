#include "screen/screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <variant>

#include "support/fatal.h"
#include "support/overloaded.h"

namespace velmora::gui {

namespace {

constexpr float kLogoSize = 280.0f;
constexpr float kTrackOutlineWidth = 0.5f;
constexpr ImU32 kTrackFill = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kTrackOutline = IM_COL32(100, 100, 100, 255);
constexpr ImU32 kBarFill = IM_COL32(0, 169, 254, 255);

ImFont* heading_font() {
  ImFontAtlas* fonts = ImGui::GetIO().Fonts;
  return fonts->Fonts.Size > kHeadingFontIndex ? fonts->Fonts[kHeadingFontIndex] : nullptr;
}

// The content area the screen lays itself out in: its left edge and width.
struct Column {
  float left;
  float width;
};

// Moves the cursor so that an item `item_width` wide is centred across the column.
void centre(const Column& column, float item_width) {
  ImGui::SetCursorScreenPos(
      ImVec2(column.left + (column.width - item_width) * 0.5f, ImGui::GetCursorScreenPos().y));
}

void centred_text(const Column& column, const char* text) {
  centre(column, ImGui::CalcTextSize(text).x);
  ImGui::TextUnformatted(text);
}

void heading(const Column& column, const char* text) {
  ImGui::PushFont(heading_font());
  centred_text(column, text);
  ImGui::PopFont();
}

// The track's outline, `width` points wide along the inside of the rectangle's edges, which are
// put on whole pixels. At least one pixel wide: a thinner line is drawn one pixel wide with the
// colour's alpha scaled by its width in pixels, so it looks as light as it is thin.
void outline(ImDrawList* draw, ImVec2 min, ImVec2 max, ImU32 colour, float width) {
  const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
  const float pixels_per_point = scale > 0.0f ? scale : 1.0f;
  const float pixels = width * pixels_per_point;
  if (pixels < 1.0f) {
    const float alpha = static_cast<float>((colour >> IM_COL32_A_SHIFT) & 0xFF) * pixels;
    colour =
        (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(std::lround(alpha)) << IM_COL32_A_SHIFT);
  }
  const float w = std::max(pixels, 1.0f) / pixels_per_point;
  auto snap = [&](float v) { return std::round(v * pixels_per_point) / pixels_per_point; };
  min = ImVec2(snap(min.x), snap(min.y));
  max = ImVec2(snap(max.x), snap(max.y));
  draw->AddRectFilled(min, ImVec2(max.x, min.y + w), colour);
  draw->AddRectFilled(ImVec2(min.x, max.y - w), max, colour);
  draw->AddRectFilled(ImVec2(min.x, min.y + w), ImVec2(min.x + w, max.y - w), colour);
  draw->AddRectFilled(ImVec2(max.x - w, min.y + w), ImVec2(max.x, max.y - w), colour);
}

void progress_row(const Column& column, const core::state::Downloading& progress) {
  const float fraction = download_fraction(progress.downloaded, progress.total);
  const ImVec2 top_left(column.left, ImGui::GetCursorScreenPos().y);
  const float height = ImGui::GetFrameHeight();
  const ImVec2 bottom_right(top_left.x + column.width, top_left.y + height);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(top_left, bottom_right, kTrackFill);
  outline(draw, top_left, bottom_right, kTrackOutline, kTrackOutlineWidth);

  // The fill may reach past the track (more bytes than the buffer's size); it is cut off at the
  // window's edge. Not a number paints nothing.
  float right = top_left.x + column.width * fraction;
  if (std::isnan(right)) right = top_left.x;
  right = std::min(right, draw->GetClipRectMax().x);
  if (right > top_left.x) draw->AddRectFilled(top_left, ImVec2(right, bottom_right.y), kBarFill);

  char text[8];
  std::snprintf(text, sizeof text, "%d%%", download_percentage(fraction));
  ImGui::SetCursorScreenPos(top_left);
  heading(column, text);
  // The row takes at least its own height, even where the text is smaller.
  const float bottom = bottom_right.y + ImGui::GetStyle().ItemSpacing.y;
  if (ImGui::GetCursorScreenPos().y < bottom) {
    ImGui::SetCursorScreenPos(ImVec2(column.left, bottom_right.y));
    ImGui::Dummy(ImVec2(0.0f, 0.0f));
  }
}

void step_checkboxes(const Column& column, const core::state::Installing& steps) {
  bool write_archive = steps.write_archive;
  bool update_database = steps.update_database;
  bool decompress_update = steps.decompress_update;
  for (auto [label, value] :
       {std::pair{"Write Archive", &write_archive}, std::pair{"Update Database", &update_database},
        std::pair{"Decompress Update", &decompress_update}}) {
    ImGui::SetCursorScreenPos(ImVec2(column.left, ImGui::GetCursorScreenPos().y));
    ImGui::Checkbox(label, value);
  }
}

}  // namespace

float download_fraction(std::uint64_t downloaded, std::uint64_t total) {
  return static_cast<float>(downloaded) / static_cast<float>(total);
}

int download_percentage(float fraction) {
  const float percent = fraction * 100.0f;
  if (std::isnan(percent)) return 0;
  return static_cast<int>(std::clamp(percent, 0.0f, 255.0f));
}

void ui(const core::Application& app) {
  const ImVec2 window_min = ImGui::GetWindowPos();
  const ImVec2 window_size = ImGui::GetWindowSize();
  // Content that does not fit is cut off at the window's edges, not at the panel's margin.
  ImGui::PushClipRect(window_min,
                      ImVec2(window_min.x + window_size.x, window_min.y + window_size.y), false);
  const Column column{ImGui::GetCursorScreenPos().x, ImGui::GetContentRegionAvail().x};

  if (std::optional<core::TextureHandle> logo = app.icon_texture()) {
    centre(column, kLogoSize);
    ImGui::Image(to_texture_id(*logo), ImVec2(kLogoSize, kLogoSize), ImVec2(0, 0), ImVec2(1, 1),
                 ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
  } else {
    support::fatal("The logo texture is missing.");
  }

  centred_text(column, "");

  app.with_state([&](const core::State& current) {
    std::visit(
        support::Overloaded{
            [](const core::state::Starting&) {},
            [](const core::state::Ready&) {},
            [&](const core::state::CheckingUpdates&) { heading(column, "Checking Updates..."); },
            [&](const core::state::Downloading& progress) {
              heading(column, "Downloading...");
              progress_row(column, progress);
            },
            [&](const core::state::Installing& steps) {
              heading(column, "Installing...");
              step_checkboxes(column, steps);
            },
            [&](const core::state::Launching&) { heading(column, "Launching..."); },
        },
        current);
  });

  ImGui::PopClipRect();
}

}  // namespace velmora::gui
