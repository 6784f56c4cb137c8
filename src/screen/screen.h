#pragma once

#include <imgui.h>

#include <cstdint>

#include "core/application.h"

namespace velmora::gui {

/// Index in the ImGui font atlas of the heading font (20 points). The body font (14 points) is
/// the atlas's first font, ImGui's default. Without a second font the default one is used.
inline constexpr int kHeadingFontIndex = 1;

/// The ImGui texture id that stands for a renderer texture.
inline ImTextureID to_texture_id(core::TextureHandle handle) {
  // ImGui's texture ids are pointers; the renderer's are numbers that it never dereferences.
  return reinterpret_cast<ImTextureID>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<std::uintptr_t>(handle.id));
}
/// The renderer texture that an ImGui texture id stands for.
inline core::TextureHandle from_texture_id(ImTextureID id) {
  return core::TextureHandle{static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id))};
}

/// The download progress as a fraction: both counts converted to float, divided in single
/// precision. Not a number when both are 0, infinite when only `total` is 0.
float download_fraction(std::uint64_t downloaded, std::uint64_t total);

/// The number shown as "{}%": fraction x 100, limited to 0..255 and truncated towards zero; not a
/// number gives 0.
int download_percentage(float fraction);

/// The updater screen: adds the logo (280 x 280 points), a blank line and the status section of
/// the current state to the current ImGui window, each item centred across its content area
/// except the installation checkboxes, which are left-aligned. Holds the state's shared lock
/// while the status section is added. Must be called on the GUI thread between
/// `ImGui::NewFrame` and `ImGui::Render`. Ends the program with a fatal error if no logo texture
/// has been registered.
void ui(const core::Application& app);

}  // namespace velmora::gui
