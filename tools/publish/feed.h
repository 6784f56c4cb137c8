#pragma once

// What velmora-publish reads of a feed: its files' places, the version list as a player's updater
// reads it, the platforms the feed serves and the keys that signed each listed release.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sign/minisign.h"
#include "support/datetime.h"

namespace velmora::publish {

inline constexpr const char* kPlatforms[] = {"linux", "windows"};

std::filesystem::path version_list_path(const std::filesystem::path& feed);
std::filesystem::path package_path(const std::filesystem::path& feed, const std::string& tag,
                                   const std::string& platform);
std::filesystem::path signature_path(const std::filesystem::path& package);
std::filesystem::path key_list_path(const std::filesystem::path& feed);

/// The client's executable at a package's root: "velmora.x86_64" or "velmora.exe".
std::string executable_name(const std::string& platform);

/// One entry of the version list. `created_at` is empty when the entry's is not a date-time.
struct Listed {
  std::string tag;
  std::optional<support::DateTime> created_at;
  std::string created_text;
};

/// The entries of the version list that name a tag, in the list's order. An absent list reads as
/// no entry; a list that does not read gives the reason.
std::expected<std::vector<Listed>, std::string> read_listed(const std::filesystem::path& feed);

/// The entry listed last at the latest instant: the release a player who is offered every release
/// takes.
std::optional<Listed> newest_listed(const std::vector<Listed>& listed);

/// The platforms with a package of at least one listed release.
std::vector<std::string> served_platforms(const std::filesystem::path& feed,
                                          const std::vector<Listed>& listed);

/// The key ID named by a package's signature file, when there is one that reads.
std::optional<logic::sign::KeyId> signer_of(const std::filesystem::path& package);

/// Whether the ZIP archive at `package` holds a file named `name` at its root; the reason when the
/// archive does not open.
std::expected<bool, std::string> package_holds(const std::filesystem::path& package,
                                               const std::string& name);

/// The BLAKE2b-512 hash of the file at `path`, as minisign signs it; nothing when it cannot be
/// read.
std::optional<logic::sign::Hash> hash_of(const std::filesystem::path& path);

/// A new folder under the system's temporary folder, removed with all it holds when this goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A rollout value as the updater reads it: the share of installs offered the release, or the
/// reason why the updater offers it to none (a value that is not a number in (0, 1]; 0 itself is a
/// halted release and reads as 0).
std::expected<double, std::string> read_share(const nlohmann::json& value);

}  // namespace velmora::publish
