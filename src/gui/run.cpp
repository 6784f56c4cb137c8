#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>

#include "gui/gpu.h"
#include "gui/gui.h"
#include "gui/panel.h"
#include "gui/renderer.h"
#include "platform/dpi.h"
#include "support/fatal.h"

namespace velmora::gui {

namespace {

constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 400;

std::atomic<std::uint64_t> frames_presented{0};

[[noreturn]] void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The task pool's threads are left running; nothing is joined.
  std::_Exit(status);
}

// The loop without a window: polls the close flag until the update task sets it. It checks a
// thousand times a second rather than spinning, so the core stays free for the download and the
// unpacking.
[[noreturn]] void run_headless(const core::Application& app) {
  while (!app.close()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  exit_process(app.exit_status());
}

// Whether the environment names a display at all (on Windows there always is one).
bool display_configured() {
#if defined(__linux__) || defined(__FreeBSD__)
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

// Whether SDL's video driver shows windows on a real display (not the offscreen or dummy one
// that SDL falls back to when no display is reachable).
bool has_display() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::strcmp(driver, "offscreen") != 0 &&
         std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "evdev") != 0;
}

// Pixels per point: the monitor's DPI / 96 where the system reports a per-monitor DPI
// (Windows); 1 elsewhere.
float pixels_per_point([[maybe_unused]] SDL_Window* window) {
#ifdef _WIN32
  float dpi = 0.0f;
  const int display = SDL_GetWindowDisplayIndex(window);
  if (display >= 0 && SDL_GetDisplayDPI(display, &dpi, nullptr, nullptr) == 0 && dpi > 0.0f) {
    return dpi / 96.0f;
  }
#endif
  return 1.0f;
}

void set_icon(SDL_Window* window, Image& logo) {
  if (logo.rgba.size() % 4 != 0 || logo.rgba.size() != std::size_t{logo.width} * logo.height * 4 ||
      logo.width == 0) {
    return;  // no icon; nothing reported
  }
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
      logo.rgba.data(), static_cast<int>(logo.width), static_cast<int>(logo.height), 32,
      static_cast<int>(logo.width * 4), SDL_PIXELFORMAT_RGBA32);
  if (icon == nullptr) return;
  SDL_SetWindowIcon(window, icon);
  SDL_FreeSurface(icon);
}

}  // namespace

std::uint64_t presented_frames() {
  return frames_presented.load(std::memory_order_acquire);
}

void run(std::shared_ptr<core::Application> app) {
  // Signals keep their default actions: close requests are ignored, so SDL must not turn
  // SIGINT and SIGTERM into quit events.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  platform::declare_dpi_awareness();
  if (!display_configured() || SDL_Init(SDL_INIT_VIDEO) != 0 || !has_display()) {
    app->set_state(core::state::Ready{});
    run_headless(*app);
  }

  SDL_Rect bounds;
  if (SDL_GetDisplayBounds(0, &bounds) != 0) {
    support::fatal(std::string("Failed to get the primary monitor: ") + SDL_GetError());
  }
  Image icon = load_png();
  const int x =
      bounds.x + static_cast<int>(static_cast<unsigned>(bounds.w) / 2u) - kWindowWidth / 2;
  const int y =
      bounds.y + static_cast<int>(static_cast<unsigned>(bounds.h) / 2u) - kWindowHeight / 2;

  // Without a Vulkan loader the window is created without Vulkan and the GPU set-up gives up.
  const bool vulkan = SDL_Vulkan_LoadLibrary(nullptr) == 0;
  SDL_Window* window = SDL_CreateWindow(
      "Velmora Updater", x, y, kWindowWidth, kWindowHeight,
      SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | (vulkan ? SDL_WINDOW_VULKAN : 0));
  if (window == nullptr) {
    support::fatal(std::string("Failed to create the window: ") + SDL_GetError());
  }
  set_icon(window, icon);

  std::optional<Gpu> gpu = initialize_gpu(window);
  if (!gpu) {
    SDL_DestroyWindow(window);
    app->set_state(core::state::Ready{});
    run_headless(*app);
  }

  SDL_ShowWindow(window);
  Image logo = load_png();

  int width = 0;
  int height = 0;
  SDL_Vulkan_GetDrawableSize(window, &width, &height);
  const Swapchain swapchain = configure_surface(*gpu, static_cast<std::uint32_t>(width),
                                                static_cast<std::uint32_t>(height));
  const float surface_width = static_cast<float>(swapchain.extent.width);
  const float surface_height = static_cast<float>(swapchain.extent.height);

  ImGui::CreateContext();
  float scale = pixels_per_point(window);
  configure_context(scale);
  ImGui_ImplSDL2_InitForVulkan(window);
  // Cursor changes asked for by the GUI are discarded.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;

  Renderer renderer(*gpu, swapchain);
  renderer.upload_font_atlas();

  auto pixels = premultiplied_pixels(logo.rgba);
  if (!pixels) support::fatal("The logo's pixels are not groups of four bytes.");
  app->set_icon_texture(renderer.register_texture(*pixels, logo.width, logo.height));

  app->set_state(core::state::Ready{});

  for (;;) {
    SDL_Event event;
    // Every event goes to the GUI; nothing else reacts to them (close requests are ignored).
    while (SDL_PollEvent(&event)) ImGui_ImplSDL2_ProcessEvent(&event);
    if (app->close()) exit_process(app->exit_status());

    renderer.acquire_frame();

    ImGui_ImplSDL2_NewFrame();
    const float now_scale = pixels_per_point(window);
    if (now_scale != scale) {
      scale = now_scale;
      load_fonts(scale);
      renderer.upload_font_atlas();
    }
    // ImGui works in points: the fixed surface size in pixels divided by pixels per point.
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(surface_width / scale, surface_height / scale);
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    if (io.MousePos.x != -FLT_MAX)
      io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);

    ImGui::NewFrame();
    show_central_panel(*app);
    ImGui::Render();
    renderer.render_and_present(*ImGui::GetDrawData(), scale);
    frames_presented.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace velmora::gui
