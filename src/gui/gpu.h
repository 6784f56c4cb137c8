#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gui/vulkan_api.h"
#include "gui/vulkan_owner.h"

namespace velmora::gui {

/// The GPU objects of the window: its presentation surface, the device and its queue. Owns the
/// instance, the surface and the device, and destroys them in that reverse order.
struct Gpu {
  vk::UniqueInstance instance;
  vk::UniqueSurface surface;
  VkPhysicalDevice adapter = VK_NULL_HANDLE;
  vk::UniqueDevice device;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
};

/// Creates an instance and a surface for `window` (created with SDL_WINDOW_VULKAN), picks an
/// adapter that can present to it (a discrete GPU first) and creates a device and queue with no
/// optional features. Returns nothing, having released what it made, when there is no Vulkan
/// loader or driver, no such adapter, or the device cannot be created. The result must go
/// before the window does.
std::optional<Gpu> initialize_gpu(SDL_Window* window);

/// The configured surface: its images and their views, which it owns (the views go first).
struct Swapchain {
  vk::UniqueSwapchain handle;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
  VkExtent2D extent{};
  std::vector<VkImage> images;
  std::vector<vk::UniqueImageView> views;
};

/// Configures the surface: B8G8R8A8 sRGB, `width` x `height` pixels (within what the surface
/// allows), used only as a render target, mailbox presentation (FIFO where mailbox is not
/// offered). `old`, if any, is the swapchain it replaces, which may then only be destroyed.
/// Returns null while the surface has no size (a minimised window). Ends the program with a
/// fatal error if the surface cannot be configured.
std::unique_ptr<Swapchain> configure_surface(const Gpu& gpu, std::uint32_t width,
                                             std::uint32_t height,
                                             VkSwapchainKHR old = VK_NULL_HANDLE);

}  // namespace velmora::gui
