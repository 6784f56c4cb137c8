#pragma once

// What the commands read and write in a feed: files replaced through a temporary file and a
// rename, the version list read, changed, written and signed, and a signed package put in place.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sign/minisign.h"
#include "sign/release_comment.h"

namespace velmora::publish {

/// The bytes of the file at `path`; throws `Failure` when it cannot be read.
std::string read_file(const std::filesystem::path& path);

/// Writes `bytes` to `path` through a temporary file next to it and a rename, so a reader sees
/// the old file or the whole new one.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

/// Creates `path` with `mode` (the owner's alone for a secret key); an existing file is never
/// replaced.
void create_new(const std::filesystem::path& path, const std::string& text, int mode);

/// The hash of the file at `path` as minisign signs it; throws `Failure` when it cannot be read.
logic::sign::Hash hash_file(const std::filesystem::path& path);

/// The entries of the feed's version list ("data"); an empty array when there is none.
nlohmann::json read_versions(const std::filesystem::path& feed);

/// Signs the feed's version list as it is with `key`, expiring at `expires`: serial one above that
/// of the signature beside it (1 without one that reads). Returns the serial.
std::uint64_t sign_versions(const std::filesystem::path& feed, const logic::sign::SecretKey& key,
                            const std::string& expires);

/// Writes the feed's version list holding `versions` and signs it with `key` (see
/// `sign_versions`). Without a key the signature beside it, which no longer matches, stays (its
/// serial is what the next one raises) and builds with a root key refuse the list until it is
/// signed again.
void write_versions(const std::filesystem::path& feed, const nlohmann::json& versions,
                    const logic::sign::SecretKey* key, const std::string& expires);

/// `entry` offered to `fraction` of installs: 1 leaves no "rollout" member, as for every player.
void set_rollout(nlohmann::json& entry, double fraction);

/// What a share means to players, as the commands print it.
std::string share_text(double fraction);

/// Signs the package written to `temporary` for `release` (its size taken from the file), moves
/// it to `package` and writes its signature beside it.
void place_signed(const std::filesystem::path& temporary, const std::filesystem::path& package,
                  logic::sign::ReleaseComment release, const logic::sign::SecretKey& secret);

/// Lists `release` last in the feed's version list, offered to every install, in place of any
/// entry of its tag.
void list_release(const std::filesystem::path& feed, const logic::sign::ReleaseComment& release,
                  const logic::sign::SecretKey& key, const std::string& expires);

}  // namespace velmora::publish
