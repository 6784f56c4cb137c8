#pragma once

// What the environment says about the display that windows would appear on.

namespace velmora::desktop {

/// Whether the environment names a display at all: on Linux DISPLAY or WAYLAND_DISPLAY is set
/// and not empty; on Windows there always is one. Says nothing about whether it can be reached.
bool display_configured();

/// Whether window contents follow the DPI that the system reports for each monitor (Windows,
/// for a DPI-aware process): a point is then DPI / 96 pixels. Elsewhere a point is one pixel.
bool follows_monitor_dpi();

}  // namespace velmora::desktop
