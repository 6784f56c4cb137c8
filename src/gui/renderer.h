#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/application.h"
#include "gui/gpu.h"

namespace velmora::gui {

/// Draws ImGui's draw data with Vulkan into the surface's images: holds the font atlas and the
/// registered textures, uploads the vertex and index buffers of each frame, blends premultiplied
/// alpha, decodes vertex colours from sRGB and clears every frame to opaque white. Every failure
/// ends the program with a fatal error. Main thread only.
class Renderer {
 public:
  /// Creates the render pass, pipeline and per-frame objects for `swapchain` on `gpu`.
  Renderer(const Gpu& gpu, const Swapchain& swapchain);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  /// Registers an sRGB texture from premultiplied RGBA pixels (`width` x `height` x 4 bytes)
  /// and returns its handle for ImGui draw commands.
  core::TextureHandle register_texture(std::span<const std::uint8_t> premultiplied_rgba,
                                      std::uint32_t width, std::uint32_t height);

  /// Uploads the current ImGui context's font atlas (again, after the fonts changed) and gives
  /// ImGui its texture id.
  void upload_font_atlas();

  /// Acquires the surface's next image. Fatal "Failed to get Surface frame: ..." on failure.
  void acquire_frame();

  /// Records the draw data into the acquired image (`pixels_per_point` pixels per ImGui unit),
  /// submits it and presents the image. Fatal "failed to execute: ..." on failure.
  void render_and_present(const ImDrawData& draw_data, float pixels_per_point);

 private:
  struct Texture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
  };
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
  };
  struct FrameSlot {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence done = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE;
    Buffer vertices;
    Buffer indices;
  };

  std::uint32_t memory_type(std::uint32_t allowed, VkMemoryPropertyFlags flags) const;
  Buffer create_buffer(VkDeviceSize size, VkBufferUsageFlags usage);
  void destroy_buffer(Buffer& buffer);
  void ensure_size(Buffer& buffer, VkDeviceSize size, VkBufferUsageFlags usage);
  core::TextureHandle add_texture(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                 std::uint32_t height, VkFormat format);
  void destroy_texture(Texture& texture);
  void create_pipeline();

  Gpu gpu_;
  VkExtent2D extent_{};
  std::vector<VkImage> images_;
  std::vector<VkFramebuffer> framebuffers_;
  std::vector<VkSemaphore> rendered_;  // one per surface image
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_properties_{};

  std::vector<FrameSlot> slots_;
  std::size_t slot_ = 0;
  std::uint32_t image_index_ = 0;

  std::map<std::uint64_t, Texture> textures_;
  std::uint64_t next_texture_id_ = 1;
  std::uint64_t font_texture_id_ = 0;
};

}  // namespace velmora::gui
