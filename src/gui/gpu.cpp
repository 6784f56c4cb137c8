/*
 * Sets up Vulkan for one SDL window in two stages. initialize_gpu goes from instance to surface to
 * adapter to device, because choosing an adapter needs the surface and creating the device needs
 * the chosen queue family. configure_surface then builds a swapchain and one view per image from
 * the resulting Gpu, and can be given the swapchain it replaces. The stages fail differently: the
 * first returns nothing so that the caller can carry on without a window, the second ends the
 * program unless the surface merely has no size.
 */
#include "gui/gpu.h"

#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "gui/steps.h"
#include "support/fatal.h"

namespace velmora::gui {

namespace {

// Higher is preferred: a discrete GPU first (high performance), then integrated, then others.
int adapter_rank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return 1;
    default:
      // Still above the starting best_rank of -1 in initialize_gpu, so an adapter of an unlisted
      // type is picked when nothing better can present.
      return 0;
  }
}

bool has_swapchain_extension(VkPhysicalDevice adapter) {
  // Vulkan lists are read in two calls, here and below: the first, with a null array, gives the
  // count, the second fills an array of that size. An adapter whose extensions cannot be counted
  // is treated as lacking the swapchain.
  std::uint32_t count = 0;
  if (vk::vkEnumerateDeviceExtensionProperties(adapter, nullptr, &count, nullptr) != VK_SUCCESS) {
    return false;
  }
  std::vector<VkExtensionProperties> extensions(count);
  vk::vkEnumerateDeviceExtensionProperties(adapter, nullptr, &count, extensions.data());
  return std::any_of(extensions.begin(), extensions.end(), [](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0;
  });
}

// A queue family of `adapter` that draws and presents to `surface`.
std::optional<std::uint32_t> present_queue_family(VkPhysicalDevice adapter, VkSurfaceKHR surface) {
  std::uint32_t count = 0;
  vk::vkGetPhysicalDeviceQueueFamilyProperties(adapter, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vk::vkGetPhysicalDeviceQueueFamilyProperties(adapter, &count, families.data());
  // One family must do both jobs, since a single queue later draws and presents. The lowest
  // matching index wins: if family 0 only copies and family 1 draws and presents, the result is 1.
  for (std::uint32_t i = 0; i < count; ++i) {
    VkBool32 present = VK_FALSE;
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 &&
        vk::vkGetPhysicalDeviceSurfaceSupportKHR(adapter, i, surface, &present) == VK_SUCCESS &&
        present == VK_TRUE) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Gpu> initialize_gpu(SDL_Window* window) {
  // run_window creates the window without this flag when SDL found no Vulkan loader. Leaving here
  // keeps the SDL Vulkan calls below from running on such a window.
  if ((SDL_GetWindowFlags(window) & SDL_WINDOW_VULKAN) == 0) return std::nullopt;
  auto get_instance_proc_addr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
  steps::Timer instance_step("instance");
  if (!vk::load_global(get_instance_proc_addr)) return std::nullopt;

  // These are the extensions SDL needs to make a surface on the current platform. They must be
  // enabled when the instance is created, as they cannot be added later.
  unsigned extension_count = 0;
  if (!SDL_Vulkan_GetInstanceExtensions(window, &extension_count, nullptr)) return std::nullopt;
  std::vector<const char*> extensions(extension_count);
  if (!SDL_Vulkan_GetInstanceExtensions(window, &extension_count, extensions.data())) {
    return std::nullopt;
  }

  VkApplicationInfo app_info{};
  app_info.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app_info.pApplicationName = "Velmora Updater";
  app_info.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app_info;
  instance_info.enabledExtensionCount = extension_count;
  instance_info.ppEnabledExtensionNames = extensions.data();

  Gpu gpu;
  VkInstance instance = VK_NULL_HANDLE;
  if (vk::vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) return std::nullopt;
  gpu.instance = vk::UniqueInstance(instance);
  if (!vk::load_instance(instance)) return std::nullopt;
  instance_step.done();
  steps::Timer surface_step("surface");
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) return std::nullopt;
  // Owned from here on, so each early return below releases the surface and then the instance it
  // was made from.
  gpu.surface = vk::UniqueSurface(instance, surface);
  surface_step.done();
  steps::Timer adapter_step("adapter");

  std::uint32_t adapter_count = 0;
  vk::vkEnumeratePhysicalDevices(instance, &adapter_count, nullptr);
  std::vector<VkPhysicalDevice> adapters(adapter_count);
  // Negative results are errors. VK_INCOMPLETE is positive and passes: it means that more adapters
  // exist than were counted, and the array is still filled with usable ones.
  if (adapter_count == 0 ||
      vk::vkEnumeratePhysicalDevices(instance, &adapter_count, adapters.data()) < 0) {
    return std::nullopt;
  }
  int best_rank = -1;
  for (VkPhysicalDevice adapter : adapters) {
    auto family = present_queue_family(adapter, surface);
    // Both tests come before the ranking, so a discrete GPU that cannot present to this surface
    // loses to an integrated one that can.
    if (!family || !has_swapchain_extension(adapter)) continue;
    VkPhysicalDeviceProperties properties;
    vk::vkGetPhysicalDeviceProperties(adapter, &properties);
    const int rank = adapter_rank(properties.deviceType);
    // Strictly greater, so the first of several equals stays: ranks 3, 4, 4 select the second
    // adapter. The queue family is stored together with its adapter because the index means
    // nothing on another one.
    if (rank > best_rank) {
      best_rank = rank;
      gpu.adapter = adapter;
      gpu.queue_family = *family;
    }
  }
  if (gpu.adapter == VK_NULL_HANDLE) return std::nullopt;
  adapter_step.done();
  const steps::Timer device_step("device");

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = gpu.queue_family;
  // A single queue is requested, so index 0 is the one valid index for vkGetDeviceQueue below.
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  // Enabling an extension the adapter lacks would make vkCreateDevice fail;
  // has_swapchain_extension has already ruled that out.
  const char* device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  device_info.enabledExtensionCount = 1;
  device_info.ppEnabledExtensionNames = device_extensions;
  VkDevice device = VK_NULL_HANDLE;
  if (vk::vkCreateDevice(gpu.adapter, &device_info, nullptr, &device) != VK_SUCCESS) {
    return std::nullopt;
  }
  gpu.device = vk::UniqueDevice(device);
  if (!vk::load_device(device)) return std::nullopt;
  // The queue belongs to the device and goes with it, which is why Gpu keeps it as a plain handle.
  vk::vkGetDeviceQueue(device, gpu.queue_family, 0, &gpu.queue);
  return gpu;
}

std::unique_ptr<Swapchain> configure_surface(const Gpu& gpu, std::uint32_t width,
                                             std::uint32_t height, VkSwapchainKHR old) {
  const steps::Timer step("swapchain");
  // support::fatal ends the program, so the code after each call to fail relies on the checked
  // step having succeeded.
  auto fail = [](const std::string& what, VkResult result) {
    support::fatal("Failed to configure the surface: " + what + ": " + vk::result_name(result));
  };

  VkSurfaceCapabilitiesKHR caps;
  const VkSurfaceKHR surface = gpu.surface.get();
  if (VkResult r = vk::vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu.adapter, surface, &caps);
      r != VK_SUCCESS) {
    fail("capabilities", r);
  }

  std::uint32_t count = 0;
  vk::vkGetPhysicalDeviceSurfaceFormatsKHR(gpu.adapter, surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  vk::vkGetPhysicalDeviceSurfaceFormatsKHR(gpu.adapter, surface, &count, formats.data());
  // Format and colour space must match in the same entry, because a surface offers them as pairs.
  // The image views below use this format too.
  const bool has_format =
      std::any_of(formats.begin(), formats.end(), [](const VkSurfaceFormatKHR& f) {
        return f.format == VK_FORMAT_B8G8R8A8_SRGB &&
               f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
      });
  if (!has_format) fail("B8G8R8A8 sRGB is not offered", VK_ERROR_FORMAT_NOT_SUPPORTED);

  vk::vkGetPhysicalDeviceSurfacePresentModesKHR(gpu.adapter, surface, &count, nullptr);
  std::vector<VkPresentModeKHR> modes(count);
  vk::vkGetPhysicalDeviceSurfacePresentModesKHR(gpu.adapter, surface, &count, modes.data());

  // A minimised window's surface has no size (Windows says so): nothing can be drawn for now.
  if (caps.maxImageExtent.width == 0 || caps.maxImageExtent.height == 0) return nullptr;

  auto result = std::make_unique<Swapchain>();
  Swapchain& swapchain = *result;
  swapchain.format = VK_FORMAT_B8G8R8A8_SRGB;
  // Mailbox replaces a waiting image with a newer one instead of queueing it. FIFO needs no
  // lookup, since Vulkan requires every surface that can be presented to to offer it.
  swapchain.present_mode =
      std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_MAILBOX_KHR) != modes.end()
          ? VK_PRESENT_MODE_MAILBOX_KHR
          : VK_PRESENT_MODE_FIFO_KHR;
  // The result can differ from the size asked for: a width of 320 on a surface that allows 640 to
  // 640 becomes 640. Callers must therefore read the size from extent, as run_window does.
  swapchain.extent = {std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width),
                      std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height)};

  // One image beyond the minimum makes it less likely that acquiring has to wait for the driver. A
  // maximum of 0 means no limit: minimum 2 with maximum 0 gives 3, while minimum 2 with maximum 2
  // gives 2.
  std::uint32_t image_count = caps.minImageCount + 1;
  if (caps.maxImageCount != 0) image_count = std::min(image_count, caps.maxImageCount);

  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = surface;
  info.minImageCount = image_count;
  info.imageFormat = swapchain.format;
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = swapchain.extent;
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // Exclusive use is enough because the same queue family draws and presents, so no image changes
  // hands between families.
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Identity leaves any rotation to the presentation engine. Where it is not supported, the
  // current transform is passed.
  info.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = swapchain.present_mode;
  // Pixels covered by other windows may be left undrawn, so the contents of a presented image must
  // not be relied on.
  info.clipped = VK_TRUE;
  // The old swapchain is retired by this call, even if creation fails, but it is not destroyed:
  // that remains with its owner.
  info.oldSwapchain = old;
  const VkDevice device = gpu.device.get();
  VkSwapchainKHR handle = VK_NULL_HANDLE;
  if (VkResult r = vk::vkCreateSwapchainKHR(device, &info, nullptr, &handle); r != VK_SUCCESS) {
    fail("swapchain", r);
  }
  swapchain.handle = vk::UniqueSwapchain(device, handle);

  // The count is asked for again because the driver may create more images than minImageCount. The
  // images belong to the swapchain and are not destroyed one by one.
  vk::vkGetSwapchainImagesKHR(device, handle, &count, nullptr);
  swapchain.images.resize(count);
  vk::vkGetSwapchainImagesKHR(device, handle, &count, swapchain.images.data());
  for (VkImage image : swapchain.images) {
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = swapchain.format;
    // The colour aspect of mip level 0 and array layer 0, one of each, which is all a swapchain
    // image with one layer has.
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (VkResult r = vk::vkCreateImageView(device, &view_info, nullptr, &view); r != VK_SUCCESS) {
      fail("image view", r);
    }
    // Added in the order of the images, so views[i] shows images[i] and an acquired image index
    // fits both.
    swapchain.views.emplace_back(device, view);
  }
  return result;
}

}  // namespace velmora::gui
