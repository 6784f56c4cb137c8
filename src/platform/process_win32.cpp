#include <optional>
#include <utility>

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
    std::optional<std::string> argument = win32::narrow(argv.get()[i]);
    if (!argument) support::fatal("Invalid Unicode in command-line argument.");
    arguments.push_back(std::move(*argument));
  }
  return arguments;
}

std::expected<void, IoError> spawn_detached(const std::filesystem::path& program,
                                            std::span<const std::string> arguments) {
  std::optional<std::string> program_text = win32::narrow(program.native());
  if (!program_text) return std::unexpected(invalid_input("program path is not valid Unicode"));
  auto line = windows_command_line(*program_text, arguments);
  if (!line) return std::unexpected(std::move(line.error()));
  std::wstring command_line = win32::widen(*line);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No application name (the command line carries it), inherited handles and environment, this
  // process's current directory.
  constexpr DWORD kFlags = DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, kFlags, nullptr,
                        nullptr, &startup, &process)) {
    return std::unexpected(IoError::last_os_error());
  }
  // Never waited for: both handles are closed at once.
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace velmora::platform
