#pragma once

// What the renderer's sources share: its limits, and the checks of Vulkan's results.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/fatal.h"
#include "vulkan/vulkan_api.h"

namespace velmora::gui::detail {

inline constexpr std::size_t kFramesInFlight = 2;
inline constexpr std::uint32_t kMaxTextures = 64;

/// A failure met while the renderer was being made on another thread (`DeferFailures`): the
/// main thread ends the program with its message where it would have met it itself.
struct DeferredFailure {
  std::string message;
};

/// Whether failures on this thread are thrown as `DeferredFailure` instead of being fatal.
inline thread_local bool failures_deferred = false;

/// Throws the renderer's failures on this thread as `DeferredFailure` while it lives.
class DeferFailures {
 public:
  DeferFailures() { failures_deferred = true; }
  DeferFailures(const DeferFailures&) = delete;
  DeferFailures& operator=(const DeferFailures&) = delete;
  ~DeferFailures() { failures_deferred = false; }
};

/// Ends the program with `message` (fatal), or throws it where failures are deferred.
[[noreturn]] inline void fatal(std::string message) {
  if (failures_deferred) throw DeferredFailure{std::move(message)};
  support::fatal(message);
}

[[noreturn]] inline void fail(const std::string& what, VkResult result) {
  fatal(what + ": " + vk::result_name(result));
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
