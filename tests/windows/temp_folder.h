/*
 * Gives a test its own directory for the length of a scope. The constructor tries names made of
 * the process id and a growing counter until one can be created, path() hands it out, and the
 * destructor deletes the tree.
 */
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/win32.h"

namespace velmora::test_support {

/// A fresh folder under the user's temporary folder, removed with everything in it on destruction.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    const std::filesystem::path root(std::wstring(base, n));
    static unsigned counter = 0;
    for (;;) {
      path_ = root / (L"velmora-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++counter));
      if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
      // A name already taken only moves the loop to the next number; another error could repeat
      // for ever, so it ends the run.
      if (::GetLastError() != ERROR_ALREADY_EXISTS) std::abort();
    }
  }
  ~TempFolder() {
    std::error_code ec;
    // With an error code, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::test_support
