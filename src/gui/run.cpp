#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <atomic>
#include <cfloat>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gui/gpu.h"
#include "gui/gui.h"
#include "gui/panel.h"
#include "gui/renderer.h"
#include "platform/display.h"
#include "platform/dpi.h"
#include "support/fatal.h"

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
float pixels_per_point(SDL_Window* window) {
  if (platform::follows_monitor_dpi()) {
    float dpi = 0.0f;
    const int display = SDL_GetWindowDisplayIndex(window);
    if (display >= 0 && SDL_GetDisplayDPI(display, &dpi, nullptr, nullptr) == 0 && dpi > 0.0f) {
      return dpi / 96.0f;
    }
  }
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

// The window's loop: shows the window and draws the screen until the close flag is set, then
// releases everything it set up, newest first, and returns the exit status. Returns nothing,
// having released all it set up, when SDL reaches no display or Vulkan cannot draw to the window.
std::optional<int> run_window(core::Application& app) {
  const int video = SDL_Init(SDL_INIT_VIDEO);
  // Also undoes a failed start. Closing the display connection waits until the display server
  // has handled every request: a window given up is gone from the screen before `Ready` is set.
  const Undo quit_sdl([] { SDL_Quit(); });
  if (video != 0 || !has_display()) return std::nullopt;

  SDL_Rect bounds;
  if (SDL_GetDisplayBounds(0, &bounds) != 0) {
    support::fatal(std::string("Failed to get the primary monitor: ") + SDL_GetError());
  }
  // The window's icon and the texture on the screen.
  Image logo = load_png();
  const int x =
      bounds.x + static_cast<int>(static_cast<unsigned>(bounds.w) / 2u) - kWindowWidth / 2;
  const int y =
      bounds.y + static_cast<int>(static_cast<unsigned>(bounds.h) / 2u) - kWindowHeight / 2;

  // Without a Vulkan loader the window is created without Vulkan and the GPU set-up gives up.
  const bool vulkan = SDL_Vulkan_LoadLibrary(nullptr) == 0;
  const Undo unload_vulkan([vulkan] {
    if (vulkan) SDL_Vulkan_UnloadLibrary();
  });
  const std::unique_ptr<SDL_Window, DestroyWindow> window(SDL_CreateWindow(
      "Velmora Updater", x, y, kWindowWidth, kWindowHeight,
      SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | (vulkan ? SDL_WINDOW_VULKAN : 0)));
  if (window == nullptr) {
    support::fatal(std::string("Failed to create the window: ") + SDL_GetError());
  }
  set_icon(window.get(), logo);

  const std::optional<Gpu> gpu = initialize_gpu(window.get());
  if (!gpu) return std::nullopt;

  SDL_ShowWindow(window.get());

  int width = 0;
  int height = 0;
  SDL_Vulkan_GetDrawableSize(window.get(), &width, &height);
  const Swapchain swapchain = configure_surface(*gpu, static_cast<std::uint32_t>(width),
                                                static_cast<std::uint32_t>(height));
  const float surface_width = static_cast<float>(swapchain.extent.width);
  const float surface_height = static_cast<float>(swapchain.extent.height);

  ImGui::CreateContext();
  const Undo destroy_context([] { ImGui::DestroyContext(); });
  float scale = pixels_per_point(window.get());
  configure_context(scale);
  ImGui_ImplSDL2_InitForVulkan(window.get());
  const Undo shut_down_input([] { ImGui_ImplSDL2_Shutdown(); });
  // Cursor changes asked for by the GUI are discarded.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;

  Renderer renderer(*gpu, swapchain);
  renderer.upload_font_atlas();

  auto pixels = premultiplied_pixels(logo.rgba);
  if (!pixels) support::fatal("The logo's pixels are not groups of four bytes.");
  app.set_icon_texture(renderer.register_texture(*pixels, logo.width, logo.height));

  app.set_state(core::state::Ready{});

  for (;;) {
    SDL_Event event;
    // Every event goes to the GUI; nothing else reacts to them (close requests are ignored).
    while (SDL_PollEvent(&event)) ImGui_ImplSDL2_ProcessEvent(&event);
    if (app.close()) return app.exit_status();

    renderer.acquire_frame();

    ImGui_ImplSDL2_NewFrame();
    const float now_scale = pixels_per_point(window.get());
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
    show_central_panel(app);
    ImGui::Render();
    renderer.render_and_present(*ImGui::GetDrawData(), scale);
    frames_presented.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

std::uint64_t presented_frames() {
  return frames_presented.load(std::memory_order_acquire);
}

int run(std::shared_ptr<core::Application> app) {
  // Signals keep their default actions: close requests are ignored, so SDL must not turn
  // SIGINT and SIGTERM into quit events.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  platform::declare_dpi_awareness();
  if (platform::display_configured()) {
    if (const std::optional<int> status = run_window(*app)) return *status;
  }
  // No window: the update task runs on its own until it sets the close flag.
  app->set_state(core::state::Ready{});
  app->wait_close();
  return app->exit_status();
}

}  // namespace velmora::gui
