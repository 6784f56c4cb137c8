#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/application.h"
#include "gui/gpu.h"
#include "gui/vulkan_owner.h"

namespace velmora::gui {

/// Draws ImGui's draw data with Vulkan into the surface's images: holds the font atlas and the
/// registered textures, uploads the vertex and index buffers of each frame, blends premultiplied
/// alpha, decodes vertex colours from sRGB and clears every frame to opaque white. Every failure
/// ends the program with a fatal error. Main thread only; the ImGui context must outlive it.
class Renderer {
 public:
  /// Creates the render pass, pipeline and per-frame objects for `swapchain` on `gpu`; both must
  /// outlive the renderer.
  Renderer(const Gpu& gpu, const Swapchain& swapchain);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  /// Waits until the device is idle, then releases every object the renderer made.
  ~Renderer();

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
  // Owners are declared so that the reverse order is an order of release: what uses an object
  // goes before it (views before images, images and buffers before their memory, everything
  // before the pools, layouts and the render pass it was made from).
  struct Texture {
    vk::UniqueMemory memory;
    vk::UniqueImage image;
    vk::UniqueImageView view;
    VkDescriptorSet set = VK_NULL_HANDLE;  // freed with the pool, or by `release_texture`
  };
  struct Buffer {
    vk::UniqueMemory memory;  // unmapped when freed
    vk::UniqueBuffer buffer;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
  };
  struct FrameSlot {
    VkCommandBuffer commands = VK_NULL_HANDLE;  // freed with the pool
    vk::UniqueFence done;
    vk::UniqueSemaphore acquired;
    Buffer vertices;
    Buffer indices;
  };

  std::uint32_t memory_type(std::uint32_t allowed, VkMemoryPropertyFlags flags) const;
  Buffer create_buffer(VkDeviceSize size, VkBufferUsageFlags usage);
  static void destroy_buffer(Buffer& buffer);
  void ensure_size(Buffer& buffer, VkDeviceSize size, VkBufferUsageFlags usage);
  core::TextureHandle add_texture(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                  std::uint32_t height, VkFormat format);
  void release_texture(std::uint64_t id);
  void create_pipeline();

  VkDevice device_;
  VkQueue queue_;
  VkSwapchainKHR swapchain_;
  VkExtent2D extent_;
  VkPhysicalDeviceMemoryProperties memory_properties_{};

  vk::UniqueRenderPass render_pass_;
  std::vector<vk::UniqueFramebuffer> framebuffers_;
  std::vector<vk::UniqueSemaphore> rendered_;  // one per surface image
  vk::UniqueCommandPool command_pool_;
  std::vector<FrameSlot> slots_;
  vk::UniqueSampler sampler_;
  vk::UniqueDescriptorSetLayout set_layout_;
  vk::UniqueDescriptorPool descriptor_pool_;
  vk::UniquePipelineLayout pipeline_layout_;
  vk::UniquePipeline pipeline_;
  std::map<std::uint64_t, Texture> textures_;

  std::size_t slot_ = 0;
  std::uint32_t image_index_ = 0;
  std::uint64_t next_texture_id_ = 1;
  std::uint64_t font_texture_id_ = 0;
};

}  // namespace velmora::gui
