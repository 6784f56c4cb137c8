// Stands in for the installed updater in the hand-over runs: writes its argument list (program name
// first, one per line in brackets) and its current folder, as UTF-8, to the file named by the
// variable VELMORA_TEST_RECORD, then "END".

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "platform/win32.h"

int main() {
  using namespace velmora::platform;
  wchar_t target[1024] = {};
  DWORD n = ::GetEnvironmentVariableW(L"VELMORA_TEST_RECORD", target, 1024);
  if (n == 0 || n >= 1024) return 2;
  std::string record;
  for (const std::string& argument : process_arguments()) record += "[" + argument + "]\n";
  record += "cwd=" + win32::narrow(std::filesystem::current_path().native()).value_or("?") + "\n";
  record += "END\n";
  std::ofstream(std::filesystem::path(std::wstring(target, n)), std::ios::binary) << record;
  return 0;
}
