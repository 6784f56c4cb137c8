// A stand-in for the game client, for demos and tests. It appends one line to a log file and exits
// with status 0. The line is a JSON object: {"cwd":"<working directory>","args":["<arg1>",...]}
// (the program name is not among the arguments). The log file is named by the environment
// variable VELMORA_SAMPLE_CLIENT_LOG, else it is "sample_client.log" next to this program.
// On Linux, when VELMORA_SAMPLE_CLIENT_PROCESS_LOG names a file, it also writes there what it
// inherited: its open descriptors ("fds=0,1,2") and SIGPIPE's action ("sigpipe=default" or
// "sigpipe=ignored"), one per line.

#ifndef _WIN32
#include <dirent.h>

#include <csignal>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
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
  std::FILE* out = std::fopen(log.string().c_str(), "ab");
  if (out == nullptr) return 0;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fclose(out);
  return 0;
}
