#pragma once

// velmora-publish verify: what a player of each platform a feed serves would get from it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::publish {

struct VerifyRequest {
  std::filesystem::path feed;
  std::vector<std::string> public_keys;  // key files or one-line keys; any of them may sign
  std::optional<std::string> root_key;   // the root key whose key list names more signers
  int warn_days = 30;                    // a key list expiring sooner than this is warned of
  bool json = false;                     // the report as one JSON object instead of lines
};

/// Checks the feed and prints the report on standard output; returns 0 when nothing failed
/// (warnings do not fail), 1 otherwise.
int verify(const VerifyRequest& request);

}  // namespace velmora::publish
