#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "test_support/files.h"

namespace velmora::test_support {

/// Everything below `root`, by path relative to it: each folder, file (content and permission
/// bits) and link (its target), never following a link. Empty when `root` does not exist.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (entry.is_symlink()) {
      out[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "folder " + mode;
    } else {
      out[name] = "file " + mode + " " + read_bytes(entry.path());
    }
  }
  return out;
}

}  // namespace velmora::test_support
