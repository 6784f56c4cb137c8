/*
 * Draws ImGui's output with the first SDL 2D renderer that can be created. Textures are kept in a
 * map under ids of its own, and ImGui's draw commands carry these ids, so a texture has to be
 * registered before a command that names it can show anything. A frame is cleared to white, each
 * draw list's points become pixels, and each command with something to show becomes one clipped
 * geometry call. Failed texture uploads and geometry calls end in `support::fatal`, whereas
 * finding no renderer is only a null result.
 */
#include "window/sdl_renderer.h"

#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/clip.h"
#include "screen/screen.h"
#include "support/fatal.h"

namespace velmora::gui {

namespace {

// SDL's 2D renderers in the order they are tried, by SDL's names; those that this SDL lacks
// are passed over.
#ifdef _WIN32
constexpr std::string_view kRendererOrder[] = {"direct3d11", "software"};
#else
constexpr std::string_view kRendererOrder[] = {"opengl", "software"};
#endif

[[noreturn]] void fail_to_execute() {
  support::fatal(std::string("failed to execute: ") + SDL_GetError());
}

SDL_Texture* create_texture(SDL_Renderer* renderer, int width, int height) {
  SDL_Texture* texture =
      SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, width, height);
  if (texture == nullptr) {
    support::fatal(std::string("GUI renderer: texture: ") + SDL_GetError());
  }
  SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
  return texture;
}

void upload(SDL_Texture* texture, const std::uint8_t* rgba, int width) {
  // The pitch is the bytes in one row, four for each pixel: a width of 64 gives 256.
  if (SDL_UpdateTexture(texture, nullptr, rgba, width * 4) != 0) {
    support::fatal(std::string("GUI renderer: texture: ") + SDL_GetError());
  }
}

}  // namespace

// Goes by name first and driver index second, so the order of preference wins over SDL's own
// numbering. A driver that is listed but cannot be created for this window is passed over, and
// null comes back when none is left. With the hint set to "software" outside Windows the order is
// software, opengl, software; the repeat only costs another attempt.
std::unique_ptr<SdlRenderer> SdlRenderer::create(SDL_Window* window) {
  const int count = SDL_GetNumRenderDrivers();
  // SDL's own setting, where it is given, comes first.
  std::vector<std::string_view> order;
  if (const char* named = SDL_GetHint(SDL_HINT_RENDER_DRIVER); named != nullptr && *named != '\0') {
    order.push_back(named);
  }
  order.insert(order.end(), std::begin(kRendererOrder), std::end(kRendererOrder));
  for (std::string_view name : order) {
    for (int index = 0; index < count; ++index) {
      SDL_RendererInfo info;
      if (SDL_GetRenderDriverInfo(index, &info) != 0 || info.name == nullptr || name != info.name) {
        continue;
      }
      if (SDL_Renderer* renderer = SDL_CreateRenderer(window, index, 0)) {
        return std::unique_ptr<SdlRenderer>(new SdlRenderer(renderer));
      }
    }
  }
  return nullptr;
}

SdlRenderer::SdlRenderer(SDL_Renderer* renderer) : renderer_(renderer) {}

SdlRenderer::~SdlRenderer() {
  // SDL frees a renderer's textures along with it, so they have to be destroyed while it still
  // exists.
  for (auto& [id, texture] : textures_) SDL_DestroyTexture(texture);
  SDL_DestroyRenderer(renderer_);
}

core::TextureHandle SdlRenderer::add_texture(SDL_Texture* texture) {
  const std::uint64_t id = next_texture_id_++;
  textures_.emplace(id, texture);
  return core::TextureHandle{id};
}

core::TextureHandle SdlRenderer::register_texture(const Image& straight) {
  // A 2 x 3 image must hold 24 bytes. The zero checks are separate because an image of no width
  // and no bytes would meet the size test.
  if (straight.rgba.size() != std::size_t{straight.width} * straight.height * 4 ||
      straight.width == 0 || straight.height == 0) {
    support::fatal("GUI renderer: texture pixels do not match the size " +
                   std::to_string(straight.width) + "x" + std::to_string(straight.height));
  }
  const int width = static_cast<int>(straight.width);
  SDL_Texture* texture = create_texture(renderer_, width, static_cast<int>(straight.height));
  // The result is source plus destination times (1 - alpha), for colours already multiplied by
  // alpha. White at alpha 128 is stored as 128: over black it gives 128 + 0 = 128, over white 128
  // + 127 = 255.
  const SDL_BlendMode premultiplied = SDL_ComposeCustomBlendMode(
      SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD,
      SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
  if (SDL_SetTextureBlendMode(texture, premultiplied) == 0) {
    const auto pixels = premultiplied_pixels(straight.rgba);
    if (!pixels) support::fatal("The logo's pixels are not groups of four bytes.");
    upload(texture, pixels->data(), width);
  } else {
    // This mode multiplies by alpha itself, so it gets the straight pixels; premultiplied ones
    // would be darkened twice.
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    upload(texture, straight.rgba.data(), width);
  }
  return add_texture(texture);
}

void SdlRenderer::upload_font_atlas() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
  // The new atlas gets a new id, so draw data built with the old one finds no texture in
  // `render_and_present` and its commands are skipped.
  if (auto old = textures_.find(font_texture_id_); old != textures_.end()) {
    SDL_DestroyTexture(old->second);
    textures_.erase(old);
  }
  // White with the glyphs' coverage in alpha: blended as straight alpha.
  SDL_Texture* texture = create_texture(renderer_, width, height);
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
  upload(texture, pixels, width);
  const core::TextureHandle handle = add_texture(texture);
  font_texture_id_ = handle.id;
  atlas->SetTexID(to_texture_id(handle));
}

SDL_Point SdlRenderer::output_size() const {
  SDL_Point size{0, 0};
  SDL_GetRendererOutputSize(renderer_, &size.x, &size.y);
  return size;
}

void SdlRenderer::render_and_present(const ImDrawData& draw_data, float pixels_per_point) {
  SDL_RenderSetClipRect(renderer_, nullptr);
  if (SDL_SetRenderDrawColor(renderer_, 255, 255, 255, 255) != 0 ||
      SDL_RenderClear(renderer_) != 0) {
    fail_to_execute();
  }
  const SDL_Point output = output_size();
  const float width = static_cast<float>(output.x);
  const float height = static_cast<float>(output.y);
  std::vector<SDL_Vertex> vertices;
  std::vector<int> indices;
  for (int l = 0; l < draw_data.CmdListsCount; ++l) {
    const ImDrawList* list = draw_data.CmdLists[l];
    // Points to pixels; ImGui's colours are red, green, blue, alpha in memory order.
    vertices.resize(static_cast<std::size_t>(list->VtxBuffer.Size));
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      const ImDrawVert& v = list->VtxBuffer[static_cast<int>(i)];
      // At 1.5 pixels per point, x = 110 with the display at 100 becomes (110 - 100) * 1.5 = 15.
      vertices[i].position = {(v.pos.x - draw_data.DisplayPos.x) * pixels_per_point,
                              (v.pos.y - draw_data.DisplayPos.y) * pixels_per_point};
      vertices[i].tex_coord = {v.uv.x, v.uv.y};
      std::memcpy(&vertices[i].color, &v.col, sizeof vertices[i].color);
    }
    indices.assign(list->IdxBuffer.begin(), list->IdxBuffer.end());
    for (const ImDrawCmd& draw : list->CmdBuffer) {
      if (draw.UserCallback != nullptr) continue;
      auto texture = textures_.find(from_texture_id(draw.TextureId).id);
      if (texture == textures_.end()) continue;
      const std::optional<PixelRect> pixels =
          clip_in_pixels(draw, draw_data.DisplayPos, pixels_per_point, width, height);
      if (!pixels) continue;
      const SDL_Rect clip{pixels->x, pixels->y, static_cast<int>(pixels->width),
                          static_cast<int>(pixels->height)};
      SDL_RenderSetClipRect(renderer_, &clip);
      // ImGui counts a command's indices from its `VtxOffset`, so the array is passed from there.
      // With 1500 vertices and an offset of 1000, index 0 means vertex 1000 and 500 vertices
      // remain.
      const int first_vertex = static_cast<int>(draw.VtxOffset);
      if (SDL_RenderGeometry(renderer_, texture->second, vertices.data() + first_vertex,
                             static_cast<int>(vertices.size()) - first_vertex,
                             indices.data() + draw.IdxOffset,
                             static_cast<int>(draw.ElemCount)) != 0) {
        fail_to_execute();
      }
    }
  }
  SDL_RenderSetClipRect(renderer_, nullptr);
  SDL_RenderPresent(renderer_);
}

}  // namespace velmora::gui
