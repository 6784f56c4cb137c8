/*
 * Does small jobs in a copy of the test program that a test has started, and presses Return in a
 * window by way of xdotool. run_child_mode picks the job by the first argument after the program
 * name and reports through a file, because the parent polls that file rather than reading a pipe.
 * END is the last line of such a report. A returned number becomes the exit status, while an empty
 * result sends the program on to the tests.
 */
#include "windows/child.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dpi.h"
#include "platform/console.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace velmora::test_support {

namespace {

std::filesystem::path from_utf8(const std::string& text) {
  return std::filesystem::path(platform::win32::widen(text));
}

std::string current_folder() {
  return platform::win32::narrow(std::filesystem::current_path().native()).value_or("?");
}

std::string mark() {
  // An unset variable gives n = 0, so the record then holds an empty "mark=" line. n does not
  // count the closing null.
  wchar_t value[256] = {};
  DWORD n = ::GetEnvironmentVariableW(L"VELMORA_TEST_MARK", value, 256);
  return platform::win32::narrow(std::wstring_view(value, n)).value_or("?");
}

}  // namespace

std::optional<int> run_child_mode() {
  const std::vector<std::string> args = platform::process_arguments();
  if (args.size() < 3) return std::nullopt;
  if (args[1] == kRecordMode) {
    std::string record = "program=" + args[0] + "\n";
    // Indexes 0 to 2 are the program, the mode word and the record file. The brackets make empty
    // arguments and outer spaces visible: "" is written as [].
    for (size_t i = 3; i < args.size(); ++i) record += "[" + args[i] + "]\n";
    record += "cwd=" + current_folder() + "\n";
    record += "mark=" + mark() + "\n";
    record += "END\n";
    // The temporary stream closes at the end of the statement. Binary mode keeps "\n" as one byte,
    // which the parent's search for "END\n" needs.
    std::ofstream(from_utf8(args[2]), std::ios::binary) << record;
    return 0;
  }
  if (args[1] == kWriteMode) {
    platform::write_stdout("to a missing standard output\n");
    platform::write_stderr("to a missing standard error\n");
    std::ofstream(from_utf8(args[2]), std::ios::binary) << "wrote\nEND\n";
    return 0;
  }
  if (args[1] == kHandleMode && args.size() >= 4) {
    // Only the number crosses over: an inherited handle has the same value in the child, so the
    // query fails when nothing was inherited.
    const auto value = static_cast<std::uintptr_t>(std::stoull(args[3]));
    DWORD flags = 0;
    const bool open = ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    std::ofstream(from_utf8(args[2]), std::ios::binary)
        << "handle=" << (open ? "open" : "closed") << "\nEND\n";
    return 0;
  }
  if (args[1] == kLockMode && args.size() >= 4) {
    auto lock = platform::FileLock::try_acquire(from_utf8(args[2]));
    const char* word = lock ? "taken"
                       : std::holds_alternative<platform::LockHeldElsewhere>(lock.error())
                           ? "held"
                           : "failed";
    std::ofstream(from_utf8(args[3]), std::ios::binary) << "lock=" << word << "\nEND\n";
    return 0;
  }
  if (args[1] == kHoldLockMode && args.size() >= 4) {
    auto lock = platform::FileLock::try_acquire(from_utf8(args[2]));
    if (!lock) return 1;
    // Written only once the lock is taken, so a parent that reads it may rely on the lock. The
    // local `lock` then lives through the sleep.
    std::ofstream(from_utf8(args[3]), std::ios::binary) << "held\nEND\n";
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  if (args[1] == kHoldFileMode && args.size() >= 5) {
    const auto note = [&](std::string_view line) {
      std::ofstream(from_utf8(args[3]), std::ios::binary | std::ios::app) << line << "\n";
    };
    // Without FILE_SHARE_DELETE, others can open the file to read or write but cannot rename or
    // remove it.
    platform::win32::Handle file(::CreateFileW(from_utf8(args[2]).c_str(),
                                               GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 1;
    note("held");
    if (args.size() >= 6) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      std::error_code ec;
      // The error code overload throws nothing: a failed query counts as "not there yet" and the
      // loop goes on until the deadline.
      while (!std::filesystem::exists(from_utf8(args[5]), ec) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      note("saw");
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args[4])));
    // Closed before the note, so whoever reads "released" finds the file free.
    file.reset();
    note("released\nEND");
    return 0;
  }
  if (args[1] == kDpiMode) {
    desktop::declare_dpi_awareness();
    desktop::declare_dpi_awareness();  // a second call changes nothing
    const DPI_AWARENESS awareness =
        ::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext());
    std::ofstream(from_utf8(args[2]), std::ios::binary)
        << "awareness=" << static_cast<int>(awareness) << "\nEND\n";
    return 0;
  }
  return std::nullopt;
}

bool press_return_in(HWND window) {
  // Wine keeps the X11 window id in this property. Without it the result is null and there is no
  // window for xdotool.
  auto x11 = reinterpret_cast<ULONG_PTR>(::GetPropW(window, L"__wine_x11_whole_window"));
  if (x11 == 0) return false;
  std::wstring command =
      L"\"Z:\\usr\\bin\\xdotool\" windowfocus --sync " + std::to_wstring(x11) + L" key Return";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the mutable buffer.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return false;
  }
  // A Linux process cannot be waited for from here; the box's closing is what counts.
  if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
  if (process.hThread != nullptr) ::CloseHandle(process.hThread);
  return true;
}

}  // namespace velmora::test_support
