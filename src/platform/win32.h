#pragma once

// The one header that includes <windows.h>: text conversion at the Win32 boundary and RAII owners
// for the handles and memory blocks that the platform layer receives, and the sharing its file
// handles open with. Include it only from `*_win32.cpp` files of this folder.

#ifndef _WIN32
#error "platform/win32.h is for Windows builds only"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif

// <windows.h> comes first.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::platform::win32 {

/// The sharing that keeps no other opener of a file from reading, writing or deleting it.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// `text` (UTF-8) as UTF-16 for a Win32 call. Ill-formed UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view text);

/// `text` (UTF-16 from a Win32 call) as UTF-8, or none when it holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view text);

/// `text` as UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view text);

/// Owns a kernel object handle (file, process, thread) and closes it with CloseHandle. Both null
/// and INVALID_HANDLE_VALUE count as empty.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  /// True when a handle is held.
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  /// Gives up ownership without closing.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  /// Closes the held handle (if any) and takes `handle`.
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

/// Owns memory that a Win32 call allocated with LocalAlloc (FormatMessageW, CommandLineToArgvW);
/// frees it with LocalFree.
template <typename T>
class LocalMemory {
 public:
  LocalMemory() = default;
  explicit LocalMemory(T* memory) : memory_(memory) {}
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (memory_ != nullptr) ::LocalFree(reinterpret_cast<HLOCAL>(memory_));
  }
  T* get() const { return memory_; }
  /// The address to pass to a call that stores an allocation into it.
  T** out() { return &memory_; }

 private:
  T* memory_ = nullptr;
};

/// Owns memory that a COM-style call allocated (SHGetKnownFolderPath); frees it with
/// CoTaskMemFree.
template <typename T>
class CoTaskMemory {
 public:
  CoTaskMemory() = default;
  CoTaskMemory(const CoTaskMemory&) = delete;
  CoTaskMemory& operator=(const CoTaskMemory&) = delete;
  ~CoTaskMemory() { ::CoTaskMemFree(memory_); }
  T* get() const { return memory_; }
  /// The address to pass to a call that stores an allocation into it.
  T** out() { return &memory_; }

 private:
  T* memory_ = nullptr;
};

}  // namespace velmora::platform::win32
