#pragma once

// What the window's start does beside the main thread, which meanwhile connects to the display
// and makes the window: decoding the logo, and the whole GPU up to the renderer and the logo's
// texture, which need no window. The main thread then gives the device the window's surface.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/application.h"
#include "core/executor.h"
#include "screen/image.h"
#include "vulkan/gpu.h"
#include "vulkan/renderer.h"

namespace velmora::gui {

/// The logo, decoded for the window's icon and its texture.
struct Logo {
  Image image;                                             // empty when it could not be decoded
  std::string error;                                       // then the decoder's message
  std::optional<std::vector<std::uint8_t>> premultiplied;  // the texture's pixels (see
                                                           // `premultiplied_pixels`)
};

/// Decodes the logo on the background pool; the window and the GPU's start share the result.
/// Waits for it when it goes.
class LogoDecode {
 public:
  LogoDecode();
  LogoDecode(const LogoDecode&) = delete;
  LogoDecode& operator=(const LogoDecode&) = delete;
  ~LogoDecode() { logo_.wait(); }

  /// Waits for the logo.
  const Logo& get() const { return logo_.get(); }
  std::shared_future<Logo> shared() const { return logo_; }

 private:
  std::shared_future<Logo> logo_;
};

/// What the GPU's start made: a device without a surface (`create_device`) and the renderer for
/// B8G8R8A8 sRGB images with the logo's texture, or the failure that making them met.
struct StartedGpu {
  Gpu gpu;
  std::unique_ptr<Renderer> renderer;  // goes before the device
  std::optional<core::TextureHandle> logo_texture;
  /// The fatal error met while making the renderer; there is no renderer then.
  std::optional<std::string> failure;
  /// The cache file's data that the pipeline was made with, if it held data for this device.
  std::optional<std::vector<std::uint8_t>> cache_data;
};

/// The GPU's start on the background pool: loads the Vulkan loader, which loads the drivers,
/// makes the instance (`create_instance`) and, once SDL has connected to the display
/// (`display_connected`), the device (`create_device`), reads the pipeline cache file `cache_file`
/// (none when empty; `read_cache_file`), makes the renderer and registers the logo's texture (the
/// logo's pixels that `logo` gives; none when they are not groups of four bytes). A failure that
/// would be fatal while making the renderer is kept for the main thread to report.
class GpuStart {
 public:
  GpuStart(std::shared_future<Logo> logo, std::filesystem::path cache_file);
  GpuStart(const GpuStart&) = delete;
  GpuStart& operator=(const GpuStart&) = delete;
  /// Has the start stop at its next step, waits for it, releases what was not taken, then lets
  /// go of the loader: what was taken must be gone by then.
  ~GpuStart();

  /// Lets the start go on to the device: SDL has connected to the display (or given up).
  void display_connected();

  /// Waits for the start and takes what it made; nothing where there is no Vulkan loader or
  /// driver, or `create_device` found no device. Once.
  std::optional<StartedGpu> take();

 private:
  struct Made {
    void* loader = nullptr;
    std::optional<StartedGpu> gpu;
  };
  Made start(const std::shared_future<Logo>& logo, const std::filesystem::path& cache_file);
  // Waits until the display is connected or the start is to stop; whether it may go on.
  bool wait_for_display();

  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  bool connected_ = false;  // under `lock_`
  void* loader_ = nullptr;
  core::Job<Made> job_;
};

}  // namespace velmora::gui
