#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/executor.h"
#include "desktop/display.h"
#include "desktop/dpi.h"
#include "screen/panel.h"
#include "screen/steps.h"
#include "support/fatal.h"
#include "vulkan/gpu.h"
#include "vulkan/pipeline_cache.h"
#include "vulkan/renderer.h"
#include "window/draw_target.h"
#include "window/gpu_start.h"
#include "window/gui.h"
#include "window/sdl_renderer.h"

namespace velmora::gui {

namespace {

constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 400;

std::atomic<std::uint64_t> frames_presented{0};

// Undoes one step of the set-up when it goes: the steps are undone in reverse order.
template <class F>
class Undo {
 public:
  explicit Undo(F undo) : undo_(std::move(undo)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() { undo_(); }

 private:
  F undo_;
};

struct DestroyWindow {
  void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};

// Whether SDL's video driver shows windows on a real display (not the offscreen or dummy one
// that SDL falls back to when no display is reachable).
bool has_display() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::strcmp(driver, "offscreen") != 0 &&
         std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "evdev") != 0;
}

// Pixels per point: the monitor's DPI / 96 where the system has windows follow it; else 1.
// The same for a window on display `display`.
float display_pixels_per_point(int display) {
  if (desktop::follows_monitor_dpi()) {
    float dpi = 0.0f;
    if (display >= 0 && SDL_GetDisplayDPI(display, &dpi, nullptr, nullptr) == 0 && dpi > 0.0f) {
      return dpi / 96.0f;
    }
  }
  return 1.0f;
}

float pixels_per_point(SDL_Window* window) {
  return desktop::follows_monitor_dpi()
             ? display_pixels_per_point(SDL_GetWindowDisplayIndex(window))
             : 1.0f;
}

void set_icon(SDL_Window* window, const Image& logo) {
  if (logo.rgba.size() % 4 != 0 || logo.rgba.size() != std::size_t{logo.width} * logo.height * 4 ||
      logo.width == 0) {
    return;  // no icon; nothing reported
  }
  // SDL only reads the pixels of a surface made from them for an icon.
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<std::uint8_t*>(logo.rgba.data()), static_cast<int>(logo.width),
      static_cast<int>(logo.height), 32, static_cast<int>(logo.width * 4), SDL_PIXELFORMAT_RGBA32);
  if (icon == nullptr) return;
  SDL_SetWindowIcon(window, icon);
  SDL_FreeSurface(icon);
}

// The longest the loop sleeps in one wait for events (the close flag wakes it at once).
constexpr int kIdleWaitMs = 20;

// Whether the window shows nothing to draw into: minimised, or hidden (unmapped) by the system.
bool window_hidden(SDL_Window* window) {
  return (SDL_GetWindowFlags(window) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
}

// Wakes the event loop as soon as the close flag is set: the thread that sets the flag pushes
// an event (SDL's queue takes events from any thread).
class CloseWaker {
 public:
  explicit CloseWaker(std::shared_ptr<core::Application> app) : app_(std::move(app)) {
    app_->on_close([] {
      SDL_Event event{};
      event.type = SDL_USEREVENT;
      SDL_PushEvent(&event);
    });
  }
  CloseWaker(const CloseWaker&) = delete;
  CloseWaker& operator=(const CloseWaker&) = delete;
  ~CloseWaker() { app_->on_close(nullptr); }

 private:
  std::shared_ptr<core::Application> app_;
};

using Clock = std::chrono::steady_clock;

// Frames drawn after an input or window event: the GUI answers some input (hovering, a click)
// only in the frames after the one that saw it.
constexpr int kFramesAfterEvent = 3;

// The shortest time between two frames: one refresh of the window's display (60 Hz when the
// display does not say).
Clock::duration frame_interval(SDL_Window* window) {
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(window);
  const int hz =
      display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0
          ? mode.refresh_rate
          : 60;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / hz;
}

// Milliseconds to wait for `left`, rounded up so that the wait does not end just before it.
int wait_ms(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, kIdleWaitMs));
}

// The event loop: every event goes to the GUI, nothing else reacts to them (close requests are
// ignored). A frame is drawn only when the picture may change: the state differs from the one
// the last frame showed, the pixels per point changed, or an event came (input, exposure,
// focus, a new size), after which a few frames follow; at most one frame per refresh of the
// display. In between the loop sleeps in the event wait, waking for events, for the close flag
// and once per refresh to compare the state. While the window is hidden or minimised, or the
// target has nothing to draw into, frames are held back. `size` is the drawing surface's size in
// pixels.
template <class Target>
int draw_until_closed(const std::shared_ptr<core::Application>& shared, SDL_Window* window,
                      Target& target, float scale, SDL_Point size) {
  core::Application& app = *shared;
  const CloseWaker waker(shared);
  const float surface_width = static_cast<float>(size.x);
  const float surface_height = static_cast<float>(size.y);
  std::optional<core::State> shown;  // the state read for the last frame drawn
  int frames_owed = 1;
  std::optional<Clock::time_point> last_frame;
  Clock::duration interval = frame_interval(window);
  auto take = [&](const SDL_Event& event) {
    ImGui_ImplSDL2_ProcessEvent(&event);
    frames_owed = kFramesAfterEvent;
    // The window may have moved to another display.
    if (event.type == SDL_WINDOWEVENT || event.type == SDL_DISPLAYEVENT) {
      interval = frame_interval(window);
    }
  };
  for (;;) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) take(event);
    if (app.close()) return app.exit_status();

    int wait = kIdleWaitMs;
    if (!window_hidden(window)) {
      if (frames_owed == 0 &&
          (!shown || app.state() != *shown || pixels_per_point(window) != scale)) {
        frames_owed = 1;
      }
      const Clock::time_point now = Clock::now();
      if (frames_owed == 0) {
        wait = wait_ms(interval);
      } else if (last_frame && now < *last_frame + interval) {
        wait = wait_ms(*last_frame + interval - now);
      } else if (target.begin_frame()) {
        const bool first = !last_frame;
        last_frame = now;
        --frames_owed;
        ImGui_ImplSDL2_NewFrame();
        const float now_scale = pixels_per_point(window);
        if (now_scale != scale) {
          scale = now_scale;
          load_fonts(scale);
          target.upload_font_atlas();
        }
        // ImGui works in points: the fixed surface size in pixels divided by pixels per point.
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(surface_width / scale, surface_height / scale);
        io.DisplayFramebufferScale = ImVec2(scale, scale);
        if (io.MousePos.x != -FLT_MAX)
          io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);

        // Read before the screen reads it: a change made meanwhile brings another frame.
        shown = app.state();
        ImGui::NewFrame();
        show_central_panel(app);
        ImGui::Render();
        target.end_frame(*ImGui::GetDrawData(), scale);
        frames_presented.fetch_add(1, std::memory_order_release);
        if (first) {
          steps::note("first_frame", now);
          target.after_first_frame();
        }
        continue;
      }
    }
    if (SDL_WaitEventTimeout(&event, wait)) take(event);
  }
}

// The window's loop: shows the window and draws the screen until the close flag is set, then
// releases everything it set up, newest first, and returns the exit status. Draws with Vulkan
// where it can, else with SDL's 2D renderer. Returns nothing, having released all it set up,
// when SDL reaches no display or no renderer can draw to the window.
//
// What needs no window runs beside SDL's connection to the display and the window's making: the
// font lookup, the logo's decoding, the GUI's context and fonts, and the GPU's start up to the
// renderer and the logo's texture (`GpuStart`; its device once SDL has connected). The main
// thread then gives the device the window's surface and shows the window.
std::optional<int> run_window(const std::shared_ptr<core::Application>& shared,
                              const Settings& settings) {
  core::Application& app = *shared;
  start_font_lookup();
  const LogoDecode logo_decode;
  // Goes after everything taken from it.
  GpuStart gpu_start(logo_decode.shared(), settings.pipeline_cache);
  // The GUI's context and fonts on another thread too, rasterised for the pixels per point of
  // the primary display, where the window opens: at once where that is 1 anyway, else once SDL
  // can tell. No other thread uses ImGui until this job has ended; the context goes after it.
  const Undo destroy_context([] {
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
  });
  float scale = 1.0f;
  core::Job<void> gui_context;
  auto start_gui_context = [&] {
    scale = display_pixels_per_point(0);
    gui_context = core::start_in_background([scale] {
      const steps::Timer step("imgui_context");
      ImGui::CreateContext();
      configure_context(scale);
    });
  };
  if (!desktop::follows_monitor_dpi()) start_gui_context();
  steps::Timer sdl_init("sdl_init");
  const int video = SDL_Init(SDL_INIT_VIDEO);
  sdl_init.done();
  // Also undoes a failed start. Closing the display connection waits until the display server
  // has handled every request: a window given up is gone from the screen before `Ready` is set.
  const Undo quit_sdl([] { SDL_Quit(); });
  if (video != 0 || !has_display()) return std::nullopt;
  gpu_start.display_connected();

  steps::Timer display_bounds("display_bounds");
  SDL_Rect bounds;
  if (SDL_GetDisplayBounds(0, &bounds) != 0) {
    support::fatal(std::string("Failed to get the primary monitor: ") + SDL_GetError());
  }
  display_bounds.done();
  if (!gui_context.valid()) start_gui_context();
  // The window's icon and the texture on the screen.
  const Logo& logo = logo_decode.get();
  if (!logo.error.empty()) logo_not_decoded(logo.error);
  const int x =
      bounds.x + static_cast<int>(static_cast<unsigned>(bounds.w) / 2u) - kWindowWidth / 2;
  const int y =
      bounds.y + static_cast<int>(static_cast<unsigned>(bounds.h) / 2u) - kWindowHeight / 2;

  // Without a Vulkan loader the window is created without Vulkan and the GPU set-up gives up.
  steps::Timer sdl_vulkan("sdl_vulkan_load");
  const bool vulkan = SDL_Vulkan_LoadLibrary(nullptr) == 0;
  sdl_vulkan.done();
  const Undo unload_vulkan([vulkan] {
    if (vulkan) SDL_Vulkan_UnloadLibrary();
  });
  auto create_window = [&](Uint32 flags) {
    const steps::Timer step("window");
    std::unique_ptr<SDL_Window, DestroyWindow> window(
        SDL_CreateWindow("Velmora Updater", x, y, kWindowWidth, kWindowHeight,
                         SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | flags));
    if (window == nullptr) {
      support::fatal(std::string("Failed to create the window: ") + SDL_GetError());
    }
    set_icon(window.get(), logo.image);
    return window;
  };
  std::unique_ptr<SDL_Window, DestroyWindow> window = create_window(vulkan ? SDL_WINDOW_VULKAN : 0);

  steps::Timer gui_wait("imgui_wait");
  gui_context.wait();
  gui_wait.done();
  if (const float window_scale = pixels_per_point(window.get()); window_scale != scale) {
    scale = window_scale;
    load_fonts(scale);
  }

  steps::Timer gpu_wait("gpu_wait");
  std::optional<StartedGpu> started = gpu_start.take();
  gpu_wait.done();
  if (!vulkan) started.reset();
  if (started && !attach_surface(started->gpu, window.get())) {
    // The device chosen without the window cannot draw to it: the choice is made again with the
    // window's surface, once the renderer and the device are gone.
    started.reset();
    if (std::optional<Gpu> gpu = initialize_gpu(window.get())) {
      started.emplace(
          StartedGpu{std::move(*gpu), nullptr, std::nullopt, std::nullopt, std::nullopt});
    }
  }
  std::unique_ptr<SdlRenderer> fallback;
  if (!started) {
    // The window made for Vulkan, never shown, gives way to one for SDL's 2D renderer.
    if (vulkan) window = create_window(0);
    fallback = SdlRenderer::create(window.get());
    if (fallback == nullptr) return std::nullopt;
  }

  steps::Timer show("show_window");
  SDL_ShowWindow(window.get());
  show.done();

  SDL_Point size{0, 0};
  if (started) {
    SDL_Vulkan_GetDrawableSize(window.get(), &size.x, &size.y);
  } else {
    size = fallback->output_size();
  }

  if (started) {
    ImGui_ImplSDL2_InitForVulkan(window.get());
  } else {
    ImGui_ImplSDL2_InitForSDLRenderer(window.get());
  }
  const Undo shut_down_input([] { ImGui_ImplSDL2_Shutdown(); });
  // Cursor changes asked for by the GUI are discarded.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;

  if (!started) {
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    fallback->upload_font_atlas();
    app.set_icon_texture(fallback->register_texture(logo.image));
    app.set_state(core::state::Ready{});
    SdlTarget target(*fallback);
    return draw_until_closed(shared, window.get(), target, scale, size);
  }

  VulkanTarget target(
      started->gpu,
      VkExtent2D{static_cast<std::uint32_t>(size.x), static_cast<std::uint32_t>(size.y)},
      std::move(started->renderer), started->failure, settings.pipeline_cache,
      std::move(started->cache_data));
  steps::Timer font_atlas("font_atlas");
  target.upload_font_atlas();
  font_atlas.done();
  if (!logo.premultiplied) support::fatal("The logo's pixels are not groups of four bytes.");
  app.set_icon_texture(started->logo_texture
                           ? *started->logo_texture
                           : target.renderer().register_texture(
                                 *logo.premultiplied, logo.image.width, logo.image.height));

  steps::note("ready", std::chrono::steady_clock::now());
  app.set_state(core::state::Ready{});
  return draw_until_closed(shared, window.get(), target, scale, size);
}

}  // namespace

std::uint64_t presented_frames() {
  return frames_presented.load(std::memory_order_acquire);
}

int run(const std::shared_ptr<core::Application>& app, const Settings& settings) {
  // Signals keep their default actions: close requests are ignored, so SDL must not turn
  // SIGINT and SIGTERM into quit events.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  desktop::declare_dpi_awareness();
  if (desktop::display_configured()) {
    if (const std::optional<int> status = run_window(app, settings)) return *status;
  }
  // No window: the update task runs on its own until it sets the close flag.
  app->set_state(core::state::Ready{});
  app->wait_close();
  return app->exit_status();
}

}  // namespace velmora::gui
