#pragma once

#include <SDL2/SDL.h>
#include <imgui.h>

#include <cstdint>
#include <map>
#include <memory>

#include "core/application.h"
#include "screen/image.h"

namespace velmora::gui {

/// Draws ImGui's draw data with one of SDL's own 2D renderers, for windows that Vulkan cannot
/// draw to: Direct3D 11 on Windows, OpenGL on Linux, SDL's software renderer where neither
/// works (SDL's render driver setting, SDL_RENDER_DRIVER, is tried first). Holds the font atlas and
/// the registered textures; clears every frame to opaque white. Colours are blended as stored
/// (sRGB-encoded), not in linear light as the Vulkan renderer does: solid colours are the same,
/// edges of text and of the logo may differ slightly. It draws meshes at any vertex offset (ImGui's
/// RendererHasVtxOffset). Failures while drawing end the program with a fatal error. Main thread
/// only.
class SdlRenderer {
 public:
  /// A renderer for `window`, which must outlive it; nothing when SDL has none that works.
  static std::unique_ptr<SdlRenderer> create(SDL_Window* window);
  SdlRenderer(const SdlRenderer&) = delete;
  SdlRenderer& operator=(const SdlRenderer&) = delete;
  /// Destroys the textures, then the renderer.
  ~SdlRenderer();

  /// Registers a texture from straight-alpha RGBA pixels (`image.width` x `image.height` x 4
  /// bytes) and returns its handle for ImGui draw commands. It holds premultiplied pixels and
  /// is blended as such where the renderer can (all but the software renderer, which blends
  /// straight alpha instead).
  core::TextureHandle register_texture(const Image& straight);

  /// Uploads the current ImGui context's font atlas (again, after the fonts changed) and gives
  /// ImGui its texture id.
  void upload_font_atlas();

  /// The renderer's output size in pixels.
  SDL_Point output_size() const;

  /// Draws the draw data (`pixels_per_point` pixels per ImGui unit) over opaque white and
  /// presents it. Fatal "failed to execute: ..." when SDL cannot draw it.
  void render_and_present(const ImDrawData& draw_data, float pixels_per_point);

 private:
  explicit SdlRenderer(SDL_Renderer* renderer);
  core::TextureHandle add_texture(SDL_Texture* texture);

  SDL_Renderer* renderer_;
  std::map<std::uint64_t, SDL_Texture*> textures_;
  std::uint64_t next_texture_id_ = 1;
  std::uint64_t font_texture_id_ = 0;
};

}  // namespace velmora::gui
