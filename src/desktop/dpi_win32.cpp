#include <cstdint>

#include "desktop/dpi.h"
#include "platform/win32.h"

namespace velmora::desktop {

void declare_dpi_awareness() {
  // Looked up at run time: each call exists only from a certain Windows version on, and the
  // program must start on the older ones too.
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  using SetContext = BOOL(WINAPI*)(HANDLE);
  if (auto set_context = reinterpret_cast<SetContext>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, then _PER_MONITOR_AWARE.
    if (set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4))) ||
        set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-3)))) {
      return;
    }
  }
  if (HMODULE shcore = ::LoadLibraryW(L"shcore.dll")) {
    using SetAwareness = HRESULT(WINAPI*)(int);
    if (auto set_awareness = reinterpret_cast<SetAwareness>(
            reinterpret_cast<void*>(::GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
      constexpr int kPerMonitorDpiAware = 2;
      if (SUCCEEDED(set_awareness(kPerMonitorDpiAware))) return;
    }
  }
  using SetAware = BOOL(WINAPI*)();
  if (auto set_aware = reinterpret_cast<SetAware>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDPIAware")))) {
    set_aware();
  }
}

}  // namespace velmora::desktop
