#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/application.h"
#include "screen/image.h"
#include "screen/steps.h"

namespace velmora::gui {

/// What the window keeps between runs.
struct Settings {
  /// The pipeline cache file (in the data folder); empty for none.
  std::filesystem::path pipeline_cache;
};

/// Opens the borderless 320 x 400 updater window centred on the primary display, sets up Vulkan
/// and the GUI renderer (SDL's own 2D renderer where Vulkan cannot draw to the window),
/// registers the logo texture, sets `Ready` and draws the updater screen until `app->close()`;
/// then releases the window and everything drawn with it (once the device is idle) and returns
/// `app->exit_status()`. Close requests are ignored. A frame is drawn only when the picture may
/// change (another state, an input or window event, another pixels-per-point), at most once per
/// refresh of the display; a state change is seen within one refresh, and the close flag ends
/// the loop at once. While the window is hidden or minimised no frames are drawn. Without a
/// display that can be reached (or with no renderer at all) it shows no window, sets `Ready`,
/// waits for the close flag and returns the status the same way; nothing is reported. Fatal
/// errors (status 101) when the display bounds cannot be read, the window cannot be created,
/// the device is lost, the swapchain cannot be made again or a frame cannot be executed. On the
/// main thread, once per process.
///
/// Where it can draw with Vulkan, the pipeline is made through the pipeline cache kept in
/// `settings.pipeline_cache` (read before `Ready` when the file holds a cache of the device's
/// driver; anything else there is ignored) and, once the first frame is presented, the driver's
/// cache is written there on another thread when it differs from the file's (through a temporary
/// file beside it and a rename; a folder that is missing or cannot be written is no failure, and
/// no folder is made).
int run(const std::shared_ptr<core::Application>& app, const Settings& settings = {});

/// Frames presented so far by `run` in this process. For tests and benchmarks; any thread.
std::uint64_t presented_frames();

}  // namespace velmora::gui
