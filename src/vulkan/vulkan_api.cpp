/*
 * Holds the program's Vulkan entry points as function pointers, null until loaded, and turns
 * result codes into text for messages. Loading runs in order: global functions, then those of an
 * instance, then those of a device, since each stage looks names up through what an earlier one
 * stored.
 */
#include "vulkan/vulkan_api.h"

namespace velmora::gui::vk {

// The same lists drive definition and loading, so a function added to a list gets both.
#define VELMORA_VK_DEFINE(name) PFN_##name name = nullptr;
VELMORA_VK_GLOBAL_FUNCTIONS(VELMORA_VK_DEFINE)
VELMORA_VK_INSTANCE_FUNCTIONS(VELMORA_VK_DEFINE)
VELMORA_VK_DEVICE_FUNCTIONS(VELMORA_VK_DEFINE)
#undef VELMORA_VK_DEFINE

namespace {
PFN_vkGetInstanceProcAddr get_instance_proc_addr_ = nullptr;
}

// Keeps the resolver for `load_instance`. A null resolver fails before any lookup.
bool load_global(PFN_vkGetInstanceProcAddr get_instance_proc_addr) {
  get_instance_proc_addr_ = get_instance_proc_addr;
  if (get_instance_proc_addr_ == nullptr) return false;
  bool ok = true;
// The assignment stands apart from the test, so one missing function does not stop the others from
// being loaded.
#define VELMORA_VK_LOAD(name)                                                            \
  (name) = reinterpret_cast<PFN_##name>(get_instance_proc_addr_(VK_NULL_HANDLE, #name)); \
  ok = ok && (name) != nullptr;
  VELMORA_VK_GLOBAL_FUNCTIONS(VELMORA_VK_LOAD)
#undef VELMORA_VK_LOAD
  return ok;
}

bool load_instance(VkInstance instance) {
  bool ok = true;
#define VELMORA_VK_LOAD(name)                                                      \
  (name) = reinterpret_cast<PFN_##name>(get_instance_proc_addr_(instance, #name)); \
  ok = ok && (name) != nullptr;
  VELMORA_VK_INSTANCE_FUNCTIONS(VELMORA_VK_LOAD)
#undef VELMORA_VK_LOAD
  return ok;
}

// Pointers obtained this way are valid only for `device` and objects made from it.
bool load_device(VkDevice device) {
  bool ok = true;
#define VELMORA_VK_LOAD(name)                                                \
  (name) = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name)); \
  ok = ok && (name) != nullptr;
  VELMORA_VK_DEVICE_FUNCTIONS(VELMORA_VK_LOAD)
#undef VELMORA_VK_LOAD
  return ok;
}

std::string result_name(VkResult result) {
  switch (result) {
#define VELMORA_VK_RESULT(name) \
  case name:                    \
    return #name;
    VELMORA_VK_RESULT(VK_SUCCESS)
    VELMORA_VK_RESULT(VK_NOT_READY)
    VELMORA_VK_RESULT(VK_TIMEOUT)
    VELMORA_VK_RESULT(VK_INCOMPLETE)
    VELMORA_VK_RESULT(VK_SUBOPTIMAL_KHR)
    VELMORA_VK_RESULT(VK_ERROR_OUT_OF_HOST_MEMORY)
    VELMORA_VK_RESULT(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    VELMORA_VK_RESULT(VK_ERROR_INITIALIZATION_FAILED)
    VELMORA_VK_RESULT(VK_ERROR_DEVICE_LOST)
    VELMORA_VK_RESULT(VK_ERROR_MEMORY_MAP_FAILED)
    VELMORA_VK_RESULT(VK_ERROR_LAYER_NOT_PRESENT)
    VELMORA_VK_RESULT(VK_ERROR_EXTENSION_NOT_PRESENT)
    VELMORA_VK_RESULT(VK_ERROR_FEATURE_NOT_PRESENT)
    VELMORA_VK_RESULT(VK_ERROR_INCOMPATIBLE_DRIVER)
    VELMORA_VK_RESULT(VK_ERROR_SURFACE_LOST_KHR)
    VELMORA_VK_RESULT(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR)
    VELMORA_VK_RESULT(VK_ERROR_OUT_OF_DATE_KHR)
    VELMORA_VK_RESULT(VK_ERROR_FORMAT_NOT_SUPPORTED)
    VELMORA_VK_RESULT(VK_ERROR_UNKNOWN)
#undef VELMORA_VK_RESULT
    default:
      // Codes not listed above keep their number, such as "VkResult(-1000069000)".
      return "VkResult(" + std::to_string(static_cast<int>(result)) + ")";
  }
}

}  // namespace velmora::gui::vk
