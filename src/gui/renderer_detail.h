#pragma once

// What the renderer's sources share: its limits, and the checks of Vulkan's results.

#include <cstddef>
#include <cstdint>
#include <string>

#include "gui/vulkan_api.h"
#include "support/fatal.h"

namespace velmora::gui::detail {

inline constexpr std::size_t kFramesInFlight = 2;
inline constexpr std::uint32_t kMaxTextures = 64;

[[noreturn]] inline void fail(const std::string& what, VkResult result) {
  support::fatal(what + ": " + vk::result_name(result));
}

inline void check(VkResult result, const char* what) {
  if (result != VK_SUCCESS) fail(std::string("GUI renderer: ") + what, result);
}

// Makes an object of `device` with `create`, a loaded vkCreate* function, and hands it to its
// owner.
template <class Owner, class Create, class Info>
Owner make(VkDevice device, Create create, const Info& info, const char* what) {
  typename Owner::handle_type handle{};
  check(create(device, &info, nullptr, &handle), what);
  return Owner(device, handle);
}

}  // namespace velmora::gui::detail
