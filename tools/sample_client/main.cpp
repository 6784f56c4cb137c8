// A stand-in for the game client, for demos and tests. It appends one line to a log file and exits
// with status 0. The line is a JSON object: {"cwd":"<working directory>","args":["<arg1>",...]}
// (the program name is not among the arguments). The log file is named by the environment
// variable VELMORA_SAMPLE_CLIENT_LOG, else it is "sample_client.log" next to this program.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace

int main(int argc, char** argv) {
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
