/*
 * Names the Vulkan entry points in three macro tables and turns each entry into an `extern`
 * pointer with the function's own name, so calling code reads as if it were linked against Vulkan.
 * The pointers are filled in stages, in the order `load_global`, `load_instance`, `load_device`,
 * as a lookup for an instance or a device needs that object to exist. There is one set of pointers
 * for the program rather than one for each device. A function must not be called before its stage
 * has succeeded.
 */
#pragma once

// The Vulkan functions the GUI uses, loaded at run time through the loader that the window
// library found, so the program starts (and falls back) where no Vulkan loader exists.

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <string>

namespace velmora::gui::vk {

// These can be looked up before there is an instance, which is why they form a stage of their own.
// `vkGetInstanceProcAddr` is not in the table because the caller passes it to `load_global`.
#define VELMORA_VK_GLOBAL_FUNCTIONS(X) \
  X(vkCreateInstance)                  \
  X(vkEnumerateInstanceExtensionProperties)

// The surface queries belong to the extension VK_KHR_surface, so an instance created without it
// gives no pointers for them and `load_instance` is false. `vkGetDeviceProcAddr` stands here
// because it is itself looked up through the instance.
#define VELMORA_VK_INSTANCE_FUNCTIONS(X)       \
  X(vkDestroyInstance)                         \
  X(vkEnumeratePhysicalDevices)                \
  X(vkGetPhysicalDeviceProperties)             \
  X(vkGetPhysicalDeviceQueueFamilyProperties)  \
  X(vkGetPhysicalDeviceMemoryProperties)       \
  X(vkGetPhysicalDeviceFormatProperties)       \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)      \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR)      \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR) \
  X(vkEnumerateDeviceExtensionProperties)      \
  X(vkCreateDevice)                            \
  X(vkGetDeviceProcAddr)                       \
  X(vkDestroySurfaceKHR)

// The swapchain functions need VK_KHR_swapchain enabled on the device. A destroy function that an
// owner in `vulkan_owner.h` names must be in this table or the instance table, as the owner takes
// the address of the pointer declared from it.
#define VELMORA_VK_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice)                   \
  X(vkGetDeviceQueue)                  \
  X(vkCreateSwapchainKHR)              \
  X(vkGetSwapchainImagesKHR)           \
  X(vkAcquireNextImageKHR)             \
  X(vkQueuePresentKHR)                 \
  X(vkQueueSubmit)                     \
  X(vkQueueWaitIdle)                   \
  X(vkDeviceWaitIdle)                  \
  X(vkCreateImageView)                 \
  X(vkDestroyImageView)                \
  X(vkCreateRenderPass)                \
  X(vkCreateFramebuffer)               \
  X(vkCreateCommandPool)               \
  X(vkAllocateCommandBuffers)          \
  X(vkFreeCommandBuffers)              \
  X(vkBeginCommandBuffer)              \
  X(vkEndCommandBuffer)                \
  X(vkResetCommandBuffer)              \
  X(vkCmdBeginRenderPass)              \
  X(vkCmdEndRenderPass)                \
  X(vkCmdBindPipeline)                 \
  X(vkCmdBindDescriptorSets)           \
  X(vkCmdBindVertexBuffers)            \
  X(vkCmdBindIndexBuffer)              \
  X(vkCmdSetViewport)                  \
  X(vkCmdSetScissor)                   \
  X(vkCmdPushConstants)                \
  X(vkCmdDrawIndexed)                  \
  X(vkCmdCopyBufferToImage)            \
  X(vkCmdPipelineBarrier)              \
  X(vkCreateFence)                     \
  X(vkWaitForFences)                   \
  X(vkResetFences)                     \
  X(vkGetFenceStatus)                  \
  X(vkCreateSemaphore)                 \
  X(vkCreateBuffer)                    \
  X(vkDestroyBuffer)                   \
  X(vkGetBufferMemoryRequirements)     \
  X(vkAllocateMemory)                  \
  X(vkFreeMemory)                      \
  X(vkBindBufferMemory)                \
  X(vkMapMemory)                       \
  X(vkUnmapMemory)                     \
  X(vkCreateImage)                     \
  X(vkDestroyImage)                    \
  X(vkGetImageMemoryRequirements)      \
  X(vkBindImageMemory)                 \
  X(vkCreateSampler)                   \
  X(vkCreateDescriptorSetLayout)       \
  X(vkCreateDescriptorPool)            \
  X(vkAllocateDescriptorSets)          \
  X(vkFreeDescriptorSets)              \
  X(vkUpdateDescriptorSets)            \
  X(vkCreatePipelineLayout)            \
  X(vkCreateShaderModule)              \
  X(vkDestroyShaderModule)             \
  X(vkCreateGraphicsPipelines)         \
  X(vkCreatePipelineCache)             \
  X(vkGetPipelineCacheData)            \
  X(vkDestroyPipelineCache)            \
  X(vkDestroySwapchainKHR)             \
  X(vkDestroyRenderPass)               \
  X(vkDestroyFramebuffer)              \
  X(vkDestroyCommandPool)              \
  X(vkDestroyFence)                    \
  X(vkDestroySemaphore)                \
  X(vkDestroySampler)                  \
  X(vkDestroyDescriptorSetLayout)      \
  X(vkDestroyDescriptorPool)           \
  X(vkDestroyPipelineLayout)           \
  X(vkDestroyPipeline)

// For example `X(vkCreateFence)` becomes `extern PFN_vkCreateFence vkCreateFence;`.
// VK_NO_PROTOTYPES keeps the Vulkan header from declaring functions with these names as well.
#define VELMORA_VK_DECLARE(name) extern PFN_##name name;
// These are declarations only, so each pointer also needs exactly one definition in a source file.
VELMORA_VK_GLOBAL_FUNCTIONS(VELMORA_VK_DECLARE)
VELMORA_VK_INSTANCE_FUNCTIONS(VELMORA_VK_DECLARE)
VELMORA_VK_DEVICE_FUNCTIONS(VELMORA_VK_DECLARE)
#undef VELMORA_VK_DECLARE

/// Loads the global functions through `get_instance_proc_addr`. False if one is missing.
bool load_global(PFN_vkGetInstanceProcAddr get_instance_proc_addr);
/// Loads the instance functions for `instance`. False if one is missing.
bool load_instance(VkInstance instance);
/// Loads the device functions for `device`. False if one is missing.
bool load_device(VkDevice device);

/// The name of a result code, e.g. "VK_ERROR_DEVICE_LOST", for diagnostics.
std::string result_name(VkResult result);

}  // namespace velmora::gui::vk
