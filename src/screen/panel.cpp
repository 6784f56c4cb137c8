/*
 * Sets up ImGui's style and fonts for the updater and draws the one window that fills its display.
 * configure_context applies the style and then calls load_fonts, which tries the system font and
 * falls back to ImGui's built-in one. The font's path comes from a background job; job and path
 * live in two file-level variables, so a reload for another scale reuses the path. An ImGui
 * context must be current before configuring or drawing.
 */
#include "screen/panel.h"

#include <imgui.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/executor.h"
#include "desktop/font.h"
#include "platform/files.h"
#include "screen/screen.h"
#include "support/path_text.h"

namespace velmora::gui {

namespace {

ImVec4 grey(int value) {
  const float v = static_cast<float>(value) / 255.0f;
  return ImVec4(v, v, v, 1.0f);
}

void apply_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  // Starting from a fresh ImGuiStyle keeps a repeated call from building on earlier changes.
  style = ImGuiStyle();
  ImGui::StyleColorsLight(&style);
  style.Colors[ImGuiCol_Text] = grey(100);
  style.Colors[ImGuiCol_WindowBg] = grey(235);
  style.ItemSpacing = ImVec2(8.0f, 3.0f);
  // Interactive widgets are 18 points high: the 14-point body font plus twice 2 points.
  style.FramePadding = ImVec2(4.0f, 2.0f);
  style.WindowPadding = ImVec2(8.0f, 8.0f);
  style.WindowRounding = 0.0f;
  style.WindowBorderSize = 0.0f;
}

// Reads a whole font file into memory that ImGui takes over; null when it cannot be read.
void* read_font_file(const std::string& path, int* size) {
  auto bytes = platform::read_file(support::path_from_utf8(path), platform::kWholeFile,
                                   platform::FinalLink::Followed);
  if (!bytes || bytes->empty()) return nullptr;
  // The atlas frees this block with ImGui's own allocator, so it has to come from IM_ALLOC.
  void* data = IM_ALLOC(bytes->size());
  std::copy(bytes->begin(), bytes->end(), static_cast<char*>(data));
  *size = static_cast<int>(bytes->size());
  return data;
}

// The UI font's file, looked up once per process (on the window's thread only).
core::Job<std::string> font_lookup;
// Unset until a font load takes the job's result. A set but empty path means there is no system
// font, and it is not looked up again.
std::optional<std::string> font_path;

bool add_system_fonts(ImFontAtlas* atlas, float pixels_per_point) {
  start_font_lookup();
  if (!font_path) font_path = font_lookup.get();
  const std::string& path = *font_path;
  if (path.empty()) return false;
  // The order fixes the atlas indices: body becomes font 0, ImGui's default, and heading font 1,
  // which the screen picks by index.
  for (float points : {kBodyTextSize, kHeadingTextSize}) {
    int size = 0;
    void* data = read_font_file(path, &size);
    if (data == nullptr) return false;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = true;
    std::snprintf(config.Name, sizeof config.Name, "UI %.0fpt", static_cast<double>(points));
    // At 1.5 pixels per point the 14-point font is rasterised at 21 pixels; load_fonts then scales
    // it by 1/1.5, back to 14 points.
    ImFont* font = atlas->AddFontFromMemoryTTF(data, size, points * pixels_per_point, &config);
    if (font == nullptr) return false;
  }
  return atlas->Build();
}

void add_builtin_fonts(ImFontAtlas* atlas, float pixels_per_point) {
  for (float points : {kBodyTextSize, kHeadingTextSize}) {
    ImFontConfig config;
    config.SizePixels = points * pixels_per_point;
    atlas->AddFontDefault(&config);
  }
  atlas->Build();
}

}  // namespace

void start_font_lookup() {
  if (!font_lookup.valid() && !font_path) {
    font_lookup = core::start_in_background(desktop::ui_font_file);
  }
}

void load_fonts(float pixels_per_point) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  if (!add_system_fonts(atlas, pixels_per_point)) {
    // The body font may have been added before the heading failed; left in place, it would shift
    // the built-in fonts to indices 1 and 2.
    atlas->Clear();
    add_builtin_fonts(atlas, pixels_per_point);
  }
  // Glyphs are rasterised in pixels and drawn in points.
  for (ImFont* font : atlas->Fonts) font->Scale = 1.0f / pixels_per_point;
}

void configure_context(float pixels_per_point) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  apply_style();
  load_fonts(pixels_per_point);
}

void show_central_panel(const core::Application& app) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Position and size are set again on each call, so the panel follows a resized window.
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  constexpr ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavFocus |
      ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("Velmora Updater", nullptr, flags);
  ui(app);
  ImGui::End();
}

}  // namespace velmora::gui
