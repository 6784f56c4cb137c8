#pragma once

// Where the system keeps the font that its own user interface is set in.

#include <string>

namespace velmora::desktop {

/// The file (UTF-8 path) of the system's proportional UI font, or an empty string when none is
/// found. Linux: fontconfig's match for "sans-serif", when that is a scalable font. Windows:
/// Segoe UI in the Fonts folder under %WINDIR% (whether the file exists is not checked).
std::string ui_font_file();

}  // namespace velmora::desktop
