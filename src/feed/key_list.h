#pragma once

// The keys a package may be signed with. Without a root key: the release key alone. With one,
// the key list served beside the packages (sign/signed_key_list.h), fetched before each package
// is checked: it must be the root key's, must not have expired and must not be older (a lower
// serial) than the newest list this install has accepted, which is kept in the data folder.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "sign/minisign.h"
#include "sign/signed_key_list.h"
#include "transport/client.h"

namespace velmora::logic {

/// The URL of the key list beside the packages under `base`: `base` + "keys". Its signature is
/// at that URL + ".minisig".
std::string key_list_url(std::string_view base);

/// Whether `expires` is not after `now`.
bool expired(const support::DateTime& expires, std::chrono::system_clock::time_point now);

/// The kept list's file: a first line "velmora key list 1", the signature file, then the list.
std::string kept_key_list_text(const sign::Signature& signature, std::string_view list);
/// The list in a kept file's `text`, when it reads whole and is `root`'s; its expiry is not
/// checked (a kept list only says which serial a list must reach). `Verify` (`Damaged`) with the
/// reason otherwise.
std::expected<sign::KeyList, error::Verify> read_kept_key_list(const sign::PublicKey& root,
                                                               std::string_view text);

/// The key list fetched from `url` (its signature file's text and the list's), accepted at `now`
/// when it is `root`'s, has not expired and its serial is at least `kept_serial` (the serial of
/// the list kept, if any). `Verify` with the reason otherwise.
std::expected<sign::KeyList, error::Verify> accept_key_list(
    const sign::PublicKey& root, std::string_view url, std::string_view signature_text,
    std::string_view list_text, std::optional<std::uint64_t> kept_serial,
    std::chrono::system_clock::time_point now);

/// The keys that a package of this run may be signed with: `release_key` and, with `root_key`,
/// every key of the key list fetched from `url` and accepted by `accept_key_list`
/// against the list in `paths::key_list_file()`, which it then replaces when it differs (through
/// a temporary file and a rename; a failure to write it is logged, the run goes on). Fails with
/// `Verify` when the list or its signature is missing (any status but 200), too large or
/// refused, and with `Http` when it cannot be fetched (as `fetch_small_file` says). With
/// `keep_later`, the text to keep is left there instead of written, for `keep_key_list` once a
/// package has verified under the list: a list that no package of its server bore out is never
/// kept. With `for_version_list`, the list fetched is also held for the next call for `url` (the
/// package's check), which takes it instead of fetching it again.
asio::awaitable<std::expected<std::vector<sign::PublicKey>, Error>> package_keys(
    http::Client& client, std::optional<sign::PublicKey> release_key,
    std::optional<sign::PublicKey> root_key, std::string url,
    std::optional<std::string>* keep_later = nullptr, bool for_version_list = false);

/// Replaces the kept list's file with `text` (through a temporary file flushed to the disk); a
/// failure is logged, nothing else. Blocks.
void keep_key_list(const std::string& text);

}  // namespace velmora::logic
