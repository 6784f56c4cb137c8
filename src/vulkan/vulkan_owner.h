#pragma once

// Owners of Vulkan objects: each destroys its object through the loaded function when the owner
// goes, so objects are released in the reverse order of their owners' declaration.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "vulkan/vulkan_api.h"

namespace velmora::gui::vk {

/// Owns one `Handle` and destroys it with the loaded function `*Destroy`: as
/// `(*Destroy)(handle, nullptr)` when `Parent` is void (an instance or a device), otherwise as
/// `(*Destroy)(parent, handle, nullptr)` with the instance or device it was made from. Move-only;
/// an empty owner holds the null handle. Nothing is destroyed while the function is not loaded.
template <class Handle, auto* Destroy, class Parent = void>
class Unique {
  static constexpr bool kHasParent = !std::is_void_v<Parent>;
  using ParentHandle = std::conditional_t<kHasParent, Parent, std::nullptr_t>;

 public:
  using handle_type = Handle;

  Unique() = default;
  explicit Unique(Handle handle) requires(!kHasParent) : handle_(handle) {}
  Unique(ParentHandle parent, Handle handle) requires kHasParent : parent_(parent),
                                                                   handle_(handle) {}
  Unique(Unique&& other) noexcept
      : parent_(other.parent_), handle_(std::exchange(other.handle_, Handle{})) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) {
      reset();
      parent_ = other.parent_;
      handle_ = std::exchange(other.handle_, Handle{});
    }
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  Handle get() const { return handle_; }
  /// The handle's address, for calls that take an array of one.
  const Handle* address() const { return &handle_; }

  /// Destroys the object now; the owner is empty afterwards.
  void reset() {
    const Handle handle = std::exchange(handle_, Handle{});
    if (handle == Handle{} || *Destroy == nullptr) return;
    if constexpr (kHasParent) {
      (*Destroy)(parent_, handle, nullptr);
    } else {
      (*Destroy)(handle, nullptr);
    }
  }

 private:
  [[no_unique_address]] ParentHandle parent_{};
  Handle handle_{};
};

template <class Handle, auto* Destroy>
using DeviceUnique = Unique<Handle, Destroy, VkDevice>;

using UniqueInstance = Unique<VkInstance, &vkDestroyInstance>;
using UniqueSurface = Unique<VkSurfaceKHR, &vkDestroySurfaceKHR, VkInstance>;
using UniqueDevice = Unique<VkDevice, &vkDestroyDevice>;

using UniqueSwapchain = DeviceUnique<VkSwapchainKHR, &vkDestroySwapchainKHR>;
using UniqueImage = DeviceUnique<VkImage, &vkDestroyImage>;
using UniqueImageView = DeviceUnique<VkImageView, &vkDestroyImageView>;
using UniqueMemory = DeviceUnique<VkDeviceMemory, &vkFreeMemory>;
using UniqueBuffer = DeviceUnique<VkBuffer, &vkDestroyBuffer>;
using UniqueRenderPass = DeviceUnique<VkRenderPass, &vkDestroyRenderPass>;
using UniqueFramebuffer = DeviceUnique<VkFramebuffer, &vkDestroyFramebuffer>;
using UniqueCommandPool = DeviceUnique<VkCommandPool, &vkDestroyCommandPool>;
using UniqueFence = DeviceUnique<VkFence, &vkDestroyFence>;
using UniqueSemaphore = DeviceUnique<VkSemaphore, &vkDestroySemaphore>;
using UniqueSampler = DeviceUnique<VkSampler, &vkDestroySampler>;
using UniqueDescriptorSetLayout =
    DeviceUnique<VkDescriptorSetLayout, &vkDestroyDescriptorSetLayout>;
using UniqueDescriptorPool = DeviceUnique<VkDescriptorPool, &vkDestroyDescriptorPool>;
using UniquePipelineLayout = DeviceUnique<VkPipelineLayout, &vkDestroyPipelineLayout>;
using UniquePipeline = DeviceUnique<VkPipeline, &vkDestroyPipeline>;
using UniquePipelineCache = DeviceUnique<VkPipelineCache, &vkDestroyPipelineCache>;
using UniqueShaderModule = DeviceUnique<VkShaderModule, &vkDestroyShaderModule>;

}  // namespace velmora::gui::vk
