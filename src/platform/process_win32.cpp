#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/win32.h"
#include "support/fatal.h"

namespace velmora::platform {

namespace {

IoError invalid_input(std::string description) {
  return IoError::custom(ErrorKind::InvalidInput, std::move(description));
}

}  // namespace

std::vector<std::string> process_arguments() {
  int count = 0;
  win32::LocalMemory<wchar_t*> argv(::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (argv.get() == nullptr) support::fatal("Failed to read the command line.");
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The program's own name is only shown and compared with a path shown the same way.
    std::optional<std::string> argument =
        i == 0 ? win32::narrow_lossy(argv.get()[i]) : win32::narrow(argv.get()[i]);
    if (!argument) support::fatal("Invalid Unicode in command-line argument.");
    arguments.push_back(std::move(*argument));
  }
  return arguments;
}

std::vector<std::string> process_arguments(int /*argc*/, char** /*argv*/) {
  return process_arguments();
}

void ignore_broken_pipes() {
  // Windows has no SIGPIPE: a write to a closed pipe fails with ERROR_NO_DATA and is skipped.
}

std::expected<void, IoError> spawn_detached(const std::filesystem::path& program,
                                            std::span<const std::string> arguments) {
  std::optional<std::string> program_text = win32::narrow(program.native());
  if (!program_text) return std::unexpected(invalid_input("program path is not valid Unicode"));
  auto line = windows_command_line(*program_text, arguments);
  if (!line) return std::unexpected(std::move(line.error()));
  std::wstring command_line = win32::widen(*line);

  // The standard handles are the only ones the child inherits: an explicit list of them, when
  // they can be inherited at all; nothing otherwise.
  std::vector<HANDLE> inherited;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = ::GetStdHandle(which);
    DWORD flags = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        ::GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0 &&
        std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return std::unexpected(IoError::last_os_error());
  }
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Cleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!inherited.empty() && !::UpdateProcThreadAttribute(
                                attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(IoError::last_os_error());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  // No application name (the command line carries it), the environment and current directory of
  // this process.
  constexpr DWORD kFlags =
      DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, !inherited.empty(), kFlags,
                        nullptr, nullptr, &startup.StartupInfo, &process)) {
    return std::unexpected(IoError::last_os_error());
  }
  // Never waited for: both handles are closed at once.
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace velmora::platform
