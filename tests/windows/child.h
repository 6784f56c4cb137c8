#pragma once

// Child modes of the Windows test program: the tests start the program itself with one of these
// words as its first argument to see what a started process receives.

#include <optional>
#include <string_view>

#include "platform/win32.h"

namespace velmora::test_support {

/// `program --record FILE ARGS...`: writes to FILE the program name, each ARG in brackets, the
/// current folder and the variable VELMORA_TEST_MARK, one per line, then "END".
inline constexpr std::string_view kRecordMode = "--velmora-test-record";
/// `program --write FILE`: writes to standard output and error, then "wrote" and "END" to FILE.
inline constexpr std::string_view kWriteMode = "--velmora-test-write";

/// `program --dpi FILE`: declares DPI awareness, then writes the resulting awareness of the
/// process (0 unaware, 1 system, 2 per monitor) and "END" to FILE.
inline constexpr std::string_view kDpiMode = "--velmora-test-dpi";
/// `program --handle FILE VALUE`: writes "handle=open" or "handle=closed" for the handle VALUE
/// (decimal) as this process has it, then "END", to FILE.
inline constexpr std::string_view kHandleMode = "--velmora-test-handle";

/// `program --lock FILE RECORD`: tries once to take the lock of FILE (platform::FileLock) and
/// writes "lock=taken", "lock=held" or "lock=failed", then "END", to RECORD.
inline constexpr std::string_view kLockMode = "--velmora-test-lock";
/// `program --hold-lock FILE RECORD`: takes the lock of FILE, writes "held" and "END" to RECORD
/// and keeps the lock for two minutes (until the test kills it).
inline constexpr std::string_view kHoldLockMode = "--velmora-test-hold-lock";

/// `program --hold-file FILE RECORD SECONDS [AFTER]`: opens FILE sharing reading and writing but
/// not deletion, as a virus scanner or a running game may, and writes "held" to RECORD; with AFTER,
/// waits until the file AFTER exists (at most two minutes) and writes "saw"; keeps the file open
/// SECONDS more, then closes it and writes "released" and "END". Each line is written when it
/// happens.
inline constexpr std::string_view kHoldFileMode = "--velmora-test-hold-file";

/// Runs the child mode named by this process's arguments and returns its exit status, or none
/// when the process is not a child.
std::optional<int> run_child_mode();

/// Presses Return in the X11 window behind `window` with xdotool (a Linux program, which Wine
/// starts directly). False when xdotool cannot be started or the window has no X11 window.
bool press_return_in(HWND window);

}  // namespace velmora::test_support
