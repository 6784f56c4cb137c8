#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/application.h"
#include "vulkan/gpu.h"
#include "vulkan/vulkan_owner.h"

namespace velmora::gui {

/// Draws ImGui's draw data with Vulkan into the surface's images: holds the font atlas and the
/// registered textures, uploads the vertex and index buffers of each frame, blends premultiplied
/// alpha, decodes vertex colours from sRGB and clears every frame to opaque white. Every failure
/// ends the program with a fatal error (or, under `detail::DeferFailures`, is thrown). One thread
/// at a time: it may be made and given textures on another thread before the main thread takes
/// it; the font atlas and the frames need the ImGui context, on the main thread.
class Renderer {
 public:
  /// Creates the render pass, pipeline and per-frame objects for images of `format` on `gpu`,
  /// which must outlive the renderer. It draws once it is given a swapchain. The pipeline goes
  /// through a pipeline cache made from `cache_data`, checked data of a cache of `gpu`'s driver
  /// (`cache_fits_device`), or an empty one where the driver refuses that data.
  Renderer(const Gpu& gpu, VkFormat format, std::span<const std::uint8_t> cache_data = {});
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

  /// Draws into the images of `swapchain` from now on (of the format given at construction);
  /// it must outlive its use, which ends with `drop_swapchain` or the next `use_swapchain`.
  void use_swapchain(const Swapchain& swapchain);
  /// Waits until the device is idle and lets go of the swapchain, so that it can be replaced.
  void drop_swapchain();

  enum class Acquired {
    frame,        // an image to draw into
    not_yet,      // none within the time limit (a hidden window's surface may hold them back)
    out_of_date,  // the swapchain no longer suits the surface: make it again
  };
  /// Acquires the surface's next image, waiting at most `limit` for the previous use of the
  /// frame slot and again at most `limit` for the image. Fatal "Failed to get Surface frame:
  /// ..." on any other failure (a lost device or surface).
  Acquired acquire_frame(std::chrono::nanoseconds limit);

  /// Records the draw data into the acquired image (`pixels_per_point` pixels per ImGui unit),
  /// submits it and presents the image. Returns whether the swapchain should be made again
  /// before the next frame (suboptimal or out of date). Fatal "failed to execute: ..." when the
  /// frame cannot be recorded or submitted, "Failed to present Surface frame: ..." when the
  /// presentation fails otherwise.
  bool render_and_present(const ImDrawData& draw_data, float pixels_per_point);

  /// Draws each registered texture once into an image of its own, not waited for: a driver that
  /// makes the code of its shaders when they are first drawn with (Mesa's software driver) does
  /// so now, beside the rest of the window's start, instead of in the first frame. Nothing where
  /// the device cannot draw into an image of the renderer's format.
  void warm_up();

  /// The pipeline cache's data as the driver gives it now; empty when it has none.
  std::vector<std::uint8_t> pipeline_cache_data() const;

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
  // A submission of its own (an upload, the warm-up) and what it uses, released once its fence
  // has signalled (or with the renderer, once the device is idle).
  struct OneOff {
    VkCommandBuffer commands = VK_NULL_HANDLE;  // freed on release (or with the pool)
    vk::UniqueFence done;
    std::vector<Buffer> buffers;
    Texture target;  // an image drawn into, if any (without a descriptor set)
    vk::UniqueFramebuffer framebuffer;
    std::uint64_t texture = 0;  // a registered texture released with it; 0 for none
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
  // An image of `usage` in device memory with a view of it; `what` names it in failures.
  Texture create_image(std::uint32_t width, std::uint32_t height, VkFormat format,
                       VkImageUsageFlags usage, const std::string& what);
  core::TextureHandle add_texture(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                  std::uint32_t height, VkFormat format);
  void release_texture(std::uint64_t id);
  VkCommandBuffer begin_one_off(const char* what);
  void submit_one_off(VkCommandBuffer commands, OneOff one_off, const char* commands_what,
                      const char* what);
  void release_finished_one_offs();
  void create_pipeline(std::span<const std::uint8_t> cache_data);

  VkPhysicalDevice adapter_;
  VkDevice device_;
  VkQueue queue_;
  VkFormat format_;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkExtent2D extent_{};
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
  vk::UniquePipelineCache pipeline_cache_;
  vk::UniquePipeline pipeline_;
  std::map<std::uint64_t, Texture> textures_;
  std::vector<OneOff> one_offs_;  // released first: they use everything above

  std::size_t slot_ = 0;
  std::uint32_t image_index_ = 0;
  bool stale_ = false;  // the acquire was suboptimal
  std::uint64_t next_texture_id_ = 1;
  std::uint64_t font_texture_id_ = 0;
};

}  // namespace velmora::gui
