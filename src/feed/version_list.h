#pragma once

// The signed version list of a build with a root key. Beside the list, at its URL + ".minisig",
// lies a signature by a key that packages may be signed with (the key list's or the build's
// release key) (feed/key_list.h) whose trusted comment
// (sign/signed_key_list.h, `VersionListComment`) gives a serial and an expiry: a list is taken
// only when it has not expired and its serial is at least the highest this install has accepted,
// which is kept in the data folder. A server that keeps serving one list so holds an install back
// only until the list expires.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "sign/minisign.h"
#include "transport/client.h"

namespace velmora::logic {

/// The serial of the version list `list_text` fetched from `url`, accepted at `now` when
/// `signature_text` is the signature of one of `keys` over it, with a version list's trusted
/// comment, not expired, and of a serial at least `kept_serial`. `Verify` with the reason
/// otherwise, which says that the list may be held back.
std::expected<std::uint64_t, error::Verify> accept_version_list(
    std::span<const sign::PublicKey> keys, std::string_view url, std::string_view signature_text,
    std::string_view list_text, std::optional<std::uint64_t> kept_serial,
    std::chrono::system_clock::time_point now);

/// Checks the version list `list_text` fetched from `url` against its signature (fetched with
/// `fetch_small_file`) and the keys that a package may be signed with (`release_key` and those
/// of the key list at the first of `key_list_urls` whose list
/// `root_key` accepts and whose keys accept the version list (a lagging mirror's list gives way
/// to the next; none of them is kept here: a key list is kept once a package verified under it).
/// The serial accepted replaces the one in `paths::versions_serial_file()` when higher (through a
/// temporary file flushed to the disk; a failure to write it is logged). Fails with `Verify` or
/// `Http` as the first place's key list or the signature did.
asio::awaitable<std::expected<void, Error>> check_version_list(
    http::Client& client, std::optional<sign::PublicKey> release_key, sign::PublicKey root_key,
    std::string url, std::string list_text, std::vector<std::string> key_list_urls);

}  // namespace velmora::logic
