#pragma once

#include "core/application.h"

namespace velmora::gui {

/// Text sizes in points.
inline constexpr float kBodyTextSize = 14.0f;
inline constexpr float kHeadingTextSize = 20.0f;

/// Sets up the current ImGui context for the updater window: no settings or log file, the light
/// theme with the updater's colours, spacing and margins, and the fonts (body first, heading
/// second) rasterised for `pixels_per_point` pixels per point. ImGui coordinates are points.
void configure_context(float pixels_per_point);

/// Starts looking up the system's UI font on another thread, once per process (fontconfig reads
/// its whole configuration): called early, the lookup runs while the window is being made.
void start_font_lookup();

/// Replaces the fonts for another pixels-per-point value. The font atlas must be uploaded again.
void load_fonts(float pixels_per_point);

/// Shows one central panel over the whole display (8-point margin on every side, square corners,
/// no border) and adds the updater screen to it. Between `ImGui::NewFrame` and `ImGui::Render`.
void show_central_panel(const core::Application& app);

}  // namespace velmora::gui
