/*
 * Sets up Vulkan for drawing into an SDL window and builds the swapchain. There are two routes to
 * a usable `Gpu`. `initialize_gpu` starts from a window and makes the surface before it picks an
 * adapter, so the choice takes presenting into account. The other route needs no window at first:
 * `create_instance`, then `create_device`, then `attach_surface`, which checks that the choice
 * made without a surface suits the window. Either way `configure_surface` comes last, as it reads
 * the adapter, the device and the surface from the `Gpu`.
 */
#include "vulkan/gpu.h"

#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "screen/steps.h"
#include "support/fatal.h"

namespace velmora::gui {

namespace {

// Higher is preferred: a discrete GPU first (high performance), then integrated, then others.
int adapter_rank(VkPhysicalDeviceType type) {
  // Type "other" and unknown types rank 0, which still beats the -1 that `pick_adapter` starts
  // from, so such an adapter is used when there is no better one.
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
      return 0;
  }
}

bool has_swapchain_extension(VkPhysicalDevice adapter) {
  std::uint32_t count = 0;
  // Vulkan's lists are read in two calls: one with a null array for the count, one to fill an
  // array of that size.
  if (vk::vkEnumerateDeviceExtensionProperties(adapter, nullptr, &count, nullptr) != VK_SUCCESS) {
    return false;
  }
  // The elements start zeroed, so an entry that the second call leaves unfilled has an empty name
  // and matches nothing.
  std::vector<VkExtensionProperties> extensions(count);
  vk::vkEnumerateDeviceExtensionProperties(adapter, nullptr, &count, extensions.data());
  return std::any_of(extensions.begin(), extensions.end(), [](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0;
  });
}

// The first queue family of `adapter` that draws and presents to `surface`; without a surface,
// the first that draws.
std::optional<std::uint32_t> graphics_queue_family(VkPhysicalDevice adapter, VkSurfaceKHR surface) {
  std::uint32_t count = 0;
  vk::vkGetPhysicalDeviceQueueFamilyProperties(adapter, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vk::vkGetPhysicalDeviceQueueFamilyProperties(adapter, &count, families.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    // If family 0 only draws and family 1 draws and presents, the result is 1 with a surface and 0
    // without one.
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) continue;
    if (surface == VK_NULL_HANDLE) return i;
    VkBool32 present = VK_FALSE;
    // A query that fails counts as "cannot present", and the search goes on with the next family.
    if (vk::vkGetPhysicalDeviceSurfaceSupportKHR(adapter, i, surface, &present) == VK_SUCCESS &&
        present == VK_TRUE) {
      return i;
    }
  }
  return std::nullopt;
}

// Creates the instance with `extensions` and loads its functions.
bool create_instance(Gpu& gpu, PFN_vkGetInstanceProcAddr get_instance_proc_addr,
                     const std::vector<const char*>& extensions) {
  // Comes first because vkCreateInstance below is itself called through the `vk` function
  // pointers.
  if (!vk::load_global(get_instance_proc_addr)) return false;
  VkApplicationInfo app_info{};
  app_info.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app_info.pApplicationName = "Velmora Updater";
  app_info.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app_info;
  instance_info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  instance_info.ppEnabledExtensionNames = extensions.data();
  VkInstance instance = VK_NULL_HANDLE;
  if (vk::vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) return false;
  gpu.instance = vk::UniqueInstance(instance);
  return vk::load_instance(instance);
}

// Picks the adapter of highest rank with a queue family for `surface` (see
// `graphics_queue_family`) and the swapchain extension, the first of them on a tie.
bool pick_adapter(Gpu& gpu, VkSurfaceKHR surface) {
  const steps::Timer step("adapter");
  const VkInstance instance = gpu.instance.get();
  std::uint32_t adapter_count = 0;
  vk::vkEnumeratePhysicalDevices(instance, &adapter_count, nullptr);
  std::vector<VkPhysicalDevice> adapters(adapter_count);
  // Only negative results are errors. VK_INCOMPLETE is positive, so if an adapter appears between
  // the two calls, the ones already listed are still used.
  if (adapter_count == 0 ||
      vk::vkEnumeratePhysicalDevices(instance, &adapter_count, adapters.data()) < 0) {
    return false;
  }
  int best_rank = -1;
  for (VkPhysicalDevice adapter : adapters) {
    auto family = graphics_queue_family(adapter, surface);
    // Checked before the rank: an integrated GPU that can present wins over a discrete one that
    // cannot.
    if (!family || !has_swapchain_extension(adapter)) continue;
    VkPhysicalDeviceProperties properties;
    vk::vkGetPhysicalDeviceProperties(adapter, &properties);
    const int rank = adapter_rank(properties.deviceType);
    // With ranks 3, 4, 4 the second adapter is kept: 3 beats -1, 4 beats 3, and the last 4 is not
    // greater. The queue family is stored together with its adapter, because family indices mean
    // nothing on another one.
    if (rank > best_rank) {
      best_rank = rank;
      gpu.adapter = adapter;
      gpu.properties = properties;
      gpu.queue_family = *family;
    }
  }
  return gpu.adapter != VK_NULL_HANDLE;
}

// Creates the device with one queue of the chosen family and the swapchain extension.
bool create_queue(Gpu& gpu) {
  const steps::Timer step("device");
  // Vulkan wants a priority between 0 and 1 for each queue; with a single queue there is nothing
  // to weigh it against. It is read through a pointer, so it must live until vkCreateDevice
  // returns.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  // Set by `pick_adapter`, which therefore has to succeed first.
  queue_info.queueFamilyIndex = gpu.queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  const char* device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  device_info.enabledExtensionCount = 1;
  device_info.ppEnabledExtensionNames = device_extensions;
  VkDevice device = VK_NULL_HANDLE;
  if (vk::vkCreateDevice(gpu.adapter, &device_info, nullptr, &device) != VK_SUCCESS) {
    return false;
  }
  gpu.device = vk::UniqueDevice(device);
  if (!vk::load_device(device)) return false;
  // Index 0 is the one queue asked for above. The queue belongs to the device and is not destroyed
  // on its own.
  vk::vkGetDeviceQueue(device, gpu.queue_family, 0, &gpu.queue);
  return true;
}

// The surface extensions of the window systems that SDL draws to: one of them with
// VK_KHR_surface is what SDL asks for a window's surface. Not Wayland's: where the instance has
// it, Mesa's drivers connect to a Wayland display when they are loaded (and complain where there
// is none); a window on Wayland has its device chosen by `initialize_gpu`.
constexpr const char* kSurfaceExtensions[] = {
    VK_KHR_SURFACE_EXTENSION_NAME,
    "VK_KHR_xcb_surface",
    "VK_KHR_xlib_surface",
    "VK_KHR_win32_surface",
};

}  // namespace

std::optional<Gpu> initialize_gpu(SDL_Window* window) {
  // SDL loads the Vulkan library for a window created with this flag; the function pointer asked
  // for next comes from that library.
  if ((SDL_GetWindowFlags(window) & SDL_WINDOW_VULKAN) == 0) return std::nullopt;
  auto get_instance_proc_addr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
  if (get_instance_proc_addr == nullptr) return std::nullopt;

  unsigned extension_count = 0;
  // SDL names the instance extensions that this window's surface needs. They must be known now, as
  // an instance's extensions cannot be changed after its creation.
  if (!SDL_Vulkan_GetInstanceExtensions(window, &extension_count, nullptr)) return std::nullopt;
  std::vector<const char*> extensions(extension_count);
  if (!SDL_Vulkan_GetInstanceExtensions(window, &extension_count, extensions.data())) {
    return std::nullopt;
  }

  Gpu gpu;
  steps::Timer instance_step("instance");
  if (!create_instance(gpu, get_instance_proc_addr, extensions)) return std::nullopt;
  instance_step.done();
  steps::Timer surface_step("surface");
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (!SDL_Vulkan_CreateSurface(window, gpu.instance.get(), &surface)) return std::nullopt;
  // The surface is a child of the instance, so its wrapper takes the instance as well, which
  // destroying a surface requires.
  gpu.surface = vk::UniqueSurface(gpu.instance.get(), surface);
  surface_step.done();
  // The order matters: the adapter is judged against the surface, and the device is created on
  // that adapter with the queue family found there.
  if (!pick_adapter(gpu, surface) || !create_queue(gpu)) return std::nullopt;
  return gpu;
}

// Without a window SDL cannot be asked which extensions are needed, so those of
// `kSurfaceExtensions` that the loader offers are enabled.
std::optional<Gpu> create_instance(PFN_vkGetInstanceProcAddr get_instance_proc_addr) {
  if (!vk::load_global(get_instance_proc_addr)) return std::nullopt;
  // The loader loads the drivers to ask them, and keeps them for the instance.
  steps::Timer drivers_step("vulkan_drivers");
  std::uint32_t count = 0;
  if (vk::vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) {
    return std::nullopt;
  }
  drivers_step.done();
  steps::Timer instance_step("instance");
  std::vector<VkExtensionProperties> offered(count);
  if (vk::vkEnumerateInstanceExtensionProperties(nullptr, &count, offered.data()) < 0) {
    return std::nullopt;
  }
  std::vector<const char*> extensions;
  for (const char* name : kSurfaceExtensions) {
    if (std::any_of(offered.begin(), offered.end(), [name](const VkExtensionProperties& e) {
          return std::strcmp(e.extensionName, name) == 0;
        })) {
      extensions.push_back(name);
    }
  }
  // The names keep the order of `kSurfaceExtensions`, so VK_KHR_surface is at the front if it is
  // offered at all. If only VK_KHR_xcb_surface were offered, that would be the front and the
  // result none, since the platform extensions depend on VK_KHR_surface.
  if (extensions.empty() || std::strcmp(extensions.front(), VK_KHR_SURFACE_EXTENSION_NAME) != 0) {
    return std::nullopt;
  }
  Gpu gpu;
  // Kept for `attach_surface`, which compares them with what the window needs. The pointers refer
  // to string literals and so stay valid after this returns.
  gpu.instance_extensions = extensions;
  if (!create_instance(gpu, get_instance_proc_addr, extensions)) return std::nullopt;
  instance_step.done();
  return gpu;
}

// The adapter is chosen by drawing ability, swapchain extension and rank alone; whether its queue
// family can present to the window is tested in `attach_surface`.
bool create_device(Gpu& gpu) {
  return pick_adapter(gpu, VK_NULL_HANDLE) && create_queue(gpu);
}

// On failure `gpu.surface` is left as it was, since it is assigned only after the last check.
bool attach_surface(Gpu& gpu, SDL_Window* window) {
  const steps::Timer step("surface");
  unsigned count = 0;
  if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) return false;
  std::vector<const char*> needed(count);
  if (!SDL_Vulkan_GetInstanceExtensions(window, &count, needed.data())) return false;
  // A missing extension cannot be added to the existing instance. A Wayland window, for example,
  // needs VK_KHR_wayland_surface, which `create_instance` does not enable, so it is refused here.
  for (const char* name : needed) {
    if (std::none_of(gpu.instance_extensions.begin(), gpu.instance_extensions.end(),
                     [name](const char* enabled) { return std::strcmp(enabled, name) == 0; })) {
      return false;
    }
  }
  const VkInstance instance = gpu.instance.get();
  VkSurfaceKHR handle = VK_NULL_HANDLE;
  if (!SDL_Vulkan_CreateSurface(window, instance, &handle)) return false;
  // Owned from here on, so that the return below destroys the surface if the queue family cannot
  // present to it.
  vk::UniqueSurface surface(instance, handle);
  VkBool32 present = VK_FALSE;
  if (vk::vkGetPhysicalDeviceSurfaceSupportKHR(gpu.adapter, gpu.queue_family, handle, &present) !=
          VK_SUCCESS ||
      present != VK_TRUE) {
    return false;
  }
  gpu.surface = std::move(surface);
  return true;
}

// Null means only that the surface has no size at the moment; Vulkan errors checked here go to
// `support::fatal` instead of the caller.
std::unique_ptr<Swapchain> configure_surface(const Gpu& gpu, std::uint32_t width,
                                             std::uint32_t height, VkSwapchainKHR old) {
  const steps::Timer step("swapchain");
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
  // Format and colour space must match as a pair, because both are fixed in the swapchain's
  // description below.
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
  // Mailbox replaces a waiting frame with the newest without tearing. FIFO needs no lookup: Vulkan
  // requires it for presentable surfaces.
  swapchain.present_mode =
      std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_MAILBOX_KHR) != modes.end()
          ? VK_PRESENT_MODE_MAILBOX_KHR
          : VK_PRESENT_MODE_FIFO_KHR;
  // A width of 5000 with a maximum of 4096 becomes 4096. Where minimum and maximum are equal, the
  // surface's own size wins whatever is asked for.
  swapchain.extent = {std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width),
                      std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height)};

  // One image above the minimum leaves one to draw into while the driver holds the others. A
  // maximum of 0 means no limit: minimum 2 gives 3 with maximum 0, but 2 with maximum 2.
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
  // The images can only be rendered to; copying into or out of them would need further usage bits
  // here.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // Exclusive is enough because one queue family both draws and presents.
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = swapchain.present_mode;
  info.clipped = VK_TRUE;
  // Lets the driver reuse what the old swapchain holds; it may be a null handle. Passing it
  // retires the old swapchain but does not destroy it, which remains its owner's task.
  info.oldSwapchain = old;
  const VkDevice device = gpu.device.get();
  VkSwapchainKHR handle = VK_NULL_HANDLE;
  if (VkResult r = vk::vkCreateSwapchainKHR(device, &info, nullptr, &handle); r != VK_SUCCESS) {
    fail("swapchain", r);
  }
  swapchain.handle = vk::UniqueSwapchain(device, handle);

  // The count is asked for again because the driver may create more images than the minimum
  // requested.
  vk::vkGetSwapchainImagesKHR(device, handle, &count, nullptr);
  swapchain.images.resize(count);
  vk::vkGetSwapchainImagesKHR(device, handle, &count, swapchain.images.data());
  for (VkImage image : swapchain.images) {
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = swapchain.format;
    // Colour aspect, one mip level from level 0 and one array layer from layer 0, matching the
    // single layer requested above.
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (VkResult r = vk::vkCreateImageView(device, &view_info, nullptr, &view); r != VK_SUCCESS) {
      fail("image view", r);
    }
    // Appended in image order, so the index of an acquired image also selects its view. The images
    // themselves belong to the swapchain; only the views are destroyed separately.
    swapchain.views.emplace_back(device, view);
  }
  return result;
}

}  // namespace velmora::gui
