#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vulkan/vulkan_api.h"
#include "vulkan/vulkan_owner.h"

namespace velmora::gui {

/// The GPU objects of the window: its presentation surface, the device and its queue. Owns the
/// instance, the surface and the device, and destroys them in that reverse order.
struct Gpu {
  vk::UniqueInstance instance;
  std::vector<const char*> instance_extensions;  // enabled by `create_instance`
  vk::UniqueSurface surface;
  VkPhysicalDevice adapter = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};  // the adapter's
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

/// `initialize_gpu` without a window, for another thread while the window is made, in two
/// steps. First an instance with every surface extension of the window systems SDL draws to that
/// the loader offers (`get_instance_proc_addr` is the loader's, which loads the drivers here);
/// nothing where there is no driver. Sets the loaded Vulkan functions, as `initialize_gpu` does.
std::optional<Gpu> create_instance(PFN_vkGetInstanceProcAddr get_instance_proc_addr);

/// Then, for `gpu` from `create_instance`, the adapter that `initialize_gpu` would pick if the
/// first queue family with graphics presents to the window (a discrete GPU first, with that
/// family and the swapchain extension) and a device with a queue of that family. False where
/// `initialize_gpu` would find no device (no such adapter, a device that cannot be created).
/// Layers may connect to the display here (Mesa's device selection layer asks the X server which
/// GPU draws it): only once SDL has connected, as libXau, which both use to connect, does not
/// take two connections being made at once.
bool create_device(Gpu& gpu);

/// Gives the GPU of `create_device` a surface for `window` (created with SDL_WINDOW_VULKAN).
/// False, having made none, when the instance lacks an extension that SDL needs for the window's
/// surface or the queue family does not present to it: then `initialize_gpu` decides instead.
bool attach_surface(Gpu& gpu, SDL_Window* window);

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
