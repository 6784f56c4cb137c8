#pragma once

// How the process asks not to be scaled on high-DPI screens.

namespace velmora::desktop {

/// Declares the process DPI-aware, per monitor where the system offers it (per-monitor v2, else
/// per monitor, else system-wide), so that window sizes and positions are device pixels. Call
/// once before the first window is created; a failure (awareness already set) is ignored.
/// Does nothing outside Windows.
void declare_dpi_awareness();

}  // namespace velmora::desktop
