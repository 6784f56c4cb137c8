/*
 * Draws frames around one flag: when the swapchain is found to no longer fit, `stale_` is set, and
 * the next `begin_frame` replaces the swapchain before it asks for an image. The pipeline cache is
 * read before the renderer is made and written back after the first frame if the driver's data
 * changed.
 */
#include "window/draw_target.h"

#include <chrono>
#include <span>
#include <utility>

#include "support/fatal.h"
#include "vulkan/pipeline_cache.h"

namespace velmora::gui {

namespace {

// How long a frame may wait for the surface.
constexpr std::chrono::milliseconds kAcquireLimit{20};

}  // namespace

// Members are initialised in the order the class declares them, so `make_renderer` finds `gpu_`,
// `cache_file_` and `cache_data_` ready and may still fill `cache_data_`. When a `renderer` is
// given, `failure` is not looked at.
VulkanTarget::VulkanTarget(const Gpu& gpu, VkExtent2D size, std::unique_ptr<Renderer> renderer,
                           const std::optional<std::string>& failure,
                           std::filesystem::path cache_file,
                           std::optional<std::vector<std::uint8_t>> cache_data)
    : gpu_(gpu),
      size_(size),
      cache_file_(std::move(cache_file)),
      cache_data_(std::move(cache_data)),
      swapchain_(configure_surface(gpu, size.width, size.height)),
      renderer_(renderer ? std::move(renderer) : make_renderer(failure)) {
  if (swapchain_) renderer_->use_swapchain(*swapchain_);
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = "velmora_vulkan";
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
}

VulkanTarget::~VulkanTarget() {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->SetTexID(ImTextureID{});
  io.BackendRendererName = nullptr;
  io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
}

bool VulkanTarget::begin_frame() {
  if (stale_ || !swapchain_) {
    // The renderer lets go of the old swapchain first, yet the swapchain itself lives on until
    // `configure_surface` returns, as its handle is passed in.
    renderer_->drop_swapchain();
    std::unique_ptr<Swapchain> next = configure_surface(
        gpu_, size_.width, size_.height, swapchain_ ? swapchain_->handle.get() : VK_NULL_HANDLE);
    // The old one goes once the new one was made from it.
    swapchain_ = std::move(next);
    // Cleared even when no swapchain came, as the null `swapchain_` alone makes the next call try
    // again.
    stale_ = false;
    if (!swapchain_) return false;
    renderer_->use_swapchain(*swapchain_);
  }
  switch (renderer_->acquire_frame(kAcquireLimit)) {
    case Renderer::Acquired::frame:
      return true;
    case Renderer::Acquired::out_of_date:
      stale_ = true;
      return false;
    case Renderer::Acquired::not_yet:
      return false;
  }
  return false;
}

void VulkanTarget::end_frame(const ImDrawData& draw_data, float pixels_per_point) {
  stale_ = renderer_->render_and_present(draw_data, pixels_per_point);
}

void VulkanTarget::after_first_frame() {
  if (cache_file_.empty()) return;
  std::vector<std::uint8_t> data = renderer_->pipeline_cache_data();
  // Without earlier data, any non-empty result counts as changed.
  if (data.empty() || (cache_data_ && *cache_data_ == data)) return;
  cache_writer_ = core::start_in_background(
      [file = cache_file_, data = std::move(data)] { write_cache_file(file, data); });
}

std::unique_ptr<Renderer> VulkanTarget::make_renderer(const std::optional<std::string>& failure) {
  if (failure) support::fatal(*failure);
  if (!cache_file_.empty()) {
    CacheFile found = CacheFile::none;
    cache_data_ = read_cache_file(cache_file_, gpu_.properties, found);
  }
  return std::make_unique<Renderer>(
      gpu_, VK_FORMAT_B8G8R8A8_SRGB,
      cache_data_ ? std::span<const std::uint8_t>(*cache_data_) : std::span<const std::uint8_t>());
}

}  // namespace velmora::gui
