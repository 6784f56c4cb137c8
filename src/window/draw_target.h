#pragma once

// What the window's loop draws into: Vulkan's swapchain, or one of SDL's 2D renderers. Both
// give the loop the same calls: begin a frame (false: none can be drawn now), end it with
// ImGui's draw data, upload the font atlas again, and what follows the first frame.

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/executor.h"
#include "vulkan/gpu.h"
#include "vulkan/renderer.h"
#include "window/sdl_renderer.h"

namespace velmora::gui {

/// Draws with Vulkan into the window's surface; the swapchain is made again when it no longer
/// suits the surface, and not at all while the surface has no size. After the first frame the
/// pipeline cache is written to its file, on another thread, when the driver's data differs from
/// what the file held. Main thread only.
class VulkanTarget {
 public:
  /// `renderer`, if not null, was made for `gpu` beforehand; else one is made here, with the
  /// cache file's data read here. `failure` is the fatal error met making it beforehand.
  VulkanTarget(const Gpu& gpu, VkExtent2D size, std::unique_ptr<Renderer> renderer,
               const std::optional<std::string>& failure, std::filesystem::path cache_file,
               std::optional<std::vector<std::uint8_t>> cache_data);
  VulkanTarget(const VulkanTarget&) = delete;
  VulkanTarget& operator=(const VulkanTarget&) = delete;
  ~VulkanTarget();

  Renderer& renderer() { return *renderer_; }

  /// Whether a frame can be drawn now; false skips it (the surface has no size, or no image
  /// came within the time limit).
  bool begin_frame();
  void end_frame(const ImDrawData& draw_data, float pixels_per_point);
  void upload_font_atlas() { renderer_->upload_font_atlas(); }
  /// Once the first frame is presented: writes the pipeline cache's data when it differs from
  /// the file's, on another thread (a folder that cannot be written is no failure).
  void after_first_frame();

 private:
  std::unique_ptr<Renderer> make_renderer(const std::optional<std::string>& failure);

  const Gpu& gpu_;
  const VkExtent2D size_;
  const std::filesystem::path cache_file_;
  std::optional<std::vector<std::uint8_t>> cache_data_;  // what the pipeline was made with
  core::Job<void> cache_writer_;
  std::unique_ptr<Swapchain> swapchain_;  // declared before the renderer, which goes first
  std::unique_ptr<Renderer> renderer_;
  bool stale_ = false;
};

/// Draws with one of SDL's 2D renderers.
class SdlTarget {
 public:
  explicit SdlTarget(SdlRenderer& renderer) : renderer_(renderer) {}
  bool begin_frame() { return true; }
  void end_frame(const ImDrawData& draw_data, float pixels_per_point) {
    renderer_.render_and_present(draw_data, pixels_per_point);
  }
  void upload_font_atlas() { renderer_.upload_font_atlas(); }
  void after_first_frame() {}

 private:
  SdlRenderer& renderer_;
};

}  // namespace velmora::gui
