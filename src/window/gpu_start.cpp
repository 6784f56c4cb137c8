/*
 * Runs two jobs in the background, the logo's decoding and the GPU's start, which meet where the
 * logo's texture is made. The start works through its steps in a fixed order, gives up at several
 * points when `stop_` is set, and pauses before the device until `display_connected` is called.
 * Whether or not a device was made, the loader's handle travels back in `Made`, so that the
 * destructor can unload it last.
 */
#include "window/gpu_start.h"

#include <SDL2/SDL.h>

#include <utility>

#include "screen/steps.h"
#include "vulkan/pipeline_cache.h"
#include "vulkan/renderer_detail.h"

namespace velmora::gui {

namespace {

Logo decode_logo() {
  const steps::Timer step("logo_decode");
  Logo logo;
  auto image = decode_png(LOGO_PNG);
  if (!image) {
    logo.error = std::move(image.error());
    return logo;
  }
  logo.image = std::move(*image);
  logo.premultiplied = premultiplied_pixels(logo.image.rgba);
  return logo;
}

#ifdef _WIN32
constexpr const char* kLoader = "vulkan-1.dll";
#else
constexpr const char* kLoader = "libvulkan.so.1";
#endif

const char* cache_step(CacheFile found) {
  switch (found) {
    case CacheFile::taken:
      return "pipeline_cache_taken";
    case CacheFile::ignored:
      return "pipeline_cache_ignored";
    case CacheFile::none:
      break;
  }
  return "pipeline_cache_none";
}

}  // namespace

LogoDecode::LogoDecode() {
  // A packaged task can only be moved; the shared pointer makes the lambda copyable and keeps the
  // task alive until it has run.
  auto task = std::make_shared<std::packaged_task<Logo()>>(decode_logo);
  logo_ = task->get_future().share();
  core::post_background([task] { (*task)(); });
}

// `job_` is the last member, so the flags, lock and condition variable that `start` uses through
// `this` exist before it can run.
GpuStart::GpuStart(std::shared_future<Logo> logo, std::filesystem::path cache_file)
    : job_(core::start_in_background(
          [this, logo = std::move(logo), cache_file = std::move(cache_file)] {
            return start(logo, cache_file);
          })) {}

GpuStart::~GpuStart() {
  {
    // Setting the flag under the lock keeps `wait_for_display` from checking it just before and
    // then sleeping through the notification.
    const std::scoped_lock lock(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  if (job_.valid()) loader_ = job_.get().loader;  // what it made goes here
  if (loader_ != nullptr) SDL_UnloadObject(loader_);
}

void GpuStart::display_connected() {
  {
    const std::scoped_lock lock(lock_);
    connected_ = true;
  }
  changed_.notify_all();
}

bool GpuStart::wait_for_display() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return connected_ || stop_; });
  return !stop_;
}

std::optional<StartedGpu> GpuStart::take() {
  Made made = job_.get();
  loader_ = made.loader;
  return std::move(made.gpu);
}

GpuStart::Made GpuStart::start(const std::shared_future<Logo>& logo,
                               const std::filesystem::path& cache_file) {
  Made made;
  {
    const steps::Timer step("vulkan_loader");
    made.loader = SDL_LoadObject(kLoader);
  }
  if (made.loader == nullptr) return made;
  auto get_instance_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
      SDL_LoadFunction(made.loader, "vkGetInstanceProcAddr"));
  if (get_instance_proc_addr == nullptr || stop_) return made;
  std::optional<Gpu> gpu = create_instance(get_instance_proc_addr);
  // When a step fails, the local `gpu` is released on return and `made` carries only the loader.
  if (!gpu || !wait_for_display() || !create_device(*gpu) || stop_) return made;

  StartedGpu started{std::move(*gpu), nullptr, std::nullopt, std::nullopt, std::nullopt};
  if (!cache_file.empty()) {
    steps::Timer step("pipeline_cache_read");
    CacheFile found = CacheFile::none;
    started.cache_data = read_cache_file(cache_file, started.gpu.properties, found);
    step.done();
    steps::note(cache_step(found), std::chrono::steady_clock::now());
  }
  try {
    const detail::DeferFailures defer;
    started.renderer = std::make_unique<Renderer>(
        started.gpu, VK_FORMAT_B8G8R8A8_SRGB,
        started.cache_data ? std::span<const std::uint8_t>(*started.cache_data)
                           : std::span<const std::uint8_t>());
    // Waits for the decoding, which can run beside the making of the renderer above.
    const Logo& pixels = logo.get();
    if (pixels.premultiplied) {
      const steps::Timer step("logo_upload");
      started.logo_texture = started.renderer->register_texture(
          *pixels.premultiplied, pixels.image.width, pixels.image.height);
    }
    started.renderer->warm_up();
  } catch (const detail::DeferredFailure& failure) {
    // The failure may come after the renderer was made, from the upload or `warm_up`, so the
    // renderer is dropped here to keep the two exclusive.
    started.renderer.reset();
    started.failure = failure.message;
  }
  made.gpu = std::move(started);
  return made;
}

}  // namespace velmora::gui
