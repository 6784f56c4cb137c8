// A stand-in for the game client, for demos and tests. It appends one line to a log file and exits
// with status 0. The line is a JSON object: {"cwd":"<working directory>","args":["<arg1>",...]}
// (the program name is not among the arguments). The log file is named by the environment
// variable VELMORA_SAMPLE_CLIENT_LOG, else it is "sample_client.log" next to this program.
// On Linux, when VELMORA_SAMPLE_CLIENT_PROCESS_LOG names a file, it also writes there what it
// inherited: its open descriptors ("fds=0,1,2") and SIGPIPE's action ("sigpipe=default" or
// "sigpipe=ignored"), one per line.
// When VELMORA_SAMPLE_CLIENT_LOCK names a file, it then tries for up to 20 seconds to take an
// exclusive lock of that file as the updater takes its own (flock on Linux, LockFileEx on
// Windows) and appends "lock=taken" or "lock=held" and a line break to the file that
// VELMORA_SAMPLE_CLIENT_LOCK_LOG names: a client that kept the updater's lock could never take it.
// When VELMORA_SAMPLE_CLIENT_STAY_UNTIL names a file, it keeps running, after all that, until that
// file exists (at most two minutes): a game that a player leaves running while the updater runs.

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::filesystem::path own_folder(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0 != nullptr ? argv0 : "", ec);
  return self.parent_path();
}

#ifndef _WIN32
void record_inherited(const char* path) {
  std::vector<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(dir)) open.push_back(fd);
    }
    ::closedir(dir);
  }
  std::sort(open.begin(), open.end());
  std::string fds;
  for (int fd : open) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  const std::string text =
      "fds=" + fds + "\nsigpipe=" + (action.sa_handler == SIG_IGN ? "ignored" : "default") + "\n";
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}
#endif

// Whether an exclusive lock of `path` can be taken now; it is released again at once.
bool can_lock(const std::filesystem::path& path) {
#ifdef _WIN32
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at_start{};
  const bool taken = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                                  0, &at_start) != 0;
  ::CloseHandle(file);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
#endif
  return taken;
}

void probe_lock(const std::filesystem::path& lock, const std::filesystem::path& record) {
  bool taken = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(taken = can_lock(lock)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::FILE* out = std::fopen(record.string().c_str(), "ab");
  if (out == nullptr) return;
  std::fputs(taken ? "lock=taken\n" : "lock=held\n", out);
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // First, before this program opens anything of its own.
  if (const char* named = std::getenv("VELMORA_SAMPLE_CLIENT_PROCESS_LOG");
      named != nullptr && *named) {
    record_inherited(named);
  }
#endif
  std::filesystem::path log;
  if (const char* named = std::getenv("VELMORA_SAMPLE_CLIENT_LOG"); named != nullptr && *named) {
    log = named;
  } else {
    log = own_folder(argc > 0 ? argv[0] : nullptr) / "sample_client.log";
  }
  std::error_code ec;
  std::string line =
      "{\"cwd\":" + json_string(std::filesystem::current_path(ec).string()) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ',';
    line += json_string(argv[i]);
  }
  line += "]}\n";
  if (std::FILE* out = std::fopen(log.string().c_str(), "ab"); out != nullptr) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fclose(out);
  }
  const char* lock = std::getenv("VELMORA_SAMPLE_CLIENT_LOCK");
  const char* lock_log = std::getenv("VELMORA_SAMPLE_CLIENT_LOCK_LOG");
  if (lock != nullptr && *lock && lock_log != nullptr && *lock_log) probe_lock(lock, lock_log);
  if (const char* until = std::getenv("VELMORA_SAMPLE_CLIENT_STAY_UNTIL");
      until != nullptr && *until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(until, ec) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return 0;
}
