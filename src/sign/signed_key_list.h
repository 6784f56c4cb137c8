#pragma once

// The key list: the public keys that may sign packages, signed by the studio's root key, which is
// kept offline. Two files served beside the packages:
//   keys          one public key a line, in its one-line form ("RW" and base64), each ended by
//                 "\n"; no key named twice (by its key ID)
//   keys.minisig  the root key's minisign signature of `keys`, with the trusted comment
//                   velmora-keys serial=SERIAL expires=RFC3339
//                 SERIAL in decimal digits without leading zeros (a higher serial is a newer
//                 list), the expiry an RFC 3339 date-time with "T" between date and time.
// A new list replaces a key that leaked by leaving it out; its serial keeps an older list from
// being served again, its expiry bounds how long a list can be.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sign/minisign.h"
#include "support/datetime.h"

namespace velmora::logic::sign {

struct KeyListComment {
  std::uint64_t serial = 0;
  std::string expires;  // as written; compared as the instant it denotes

  /// The comment's text. `expires` must be a valid date-time.
  std::string text() const;
  /// Reads a comment; the reason on failure names the field that is wrong.
  static std::expected<KeyListComment, std::string> parse(std::string_view text);
};

/// The trusted comment of the version list's signature (its URL + ".minisig"), made by a key of
/// the key list:
///   velmora-versions serial=SERIAL expires=RFC3339
/// with the fields as a key list's. Its serial keeps an older list from being served again, its
/// expiry bounds how long a server can keep serving one list.
struct VersionListComment {
  std::uint64_t serial = 0;
  std::string expires;  // as written; compared as the instant it denotes

  /// The comment's text. `expires` must be a valid date-time.
  std::string text() const;
  /// Reads a comment; the reason on failure names the field that is wrong.
  static std::expected<VersionListComment, std::string> parse(std::string_view text);
};

struct KeyList {
  std::vector<PublicKey> keys;
  std::uint64_t serial = 0;
  support::DateTime expires;
};

/// The `keys` file of `keys`.
std::string key_list_text(std::span<const PublicKey> keys);
/// Reads a `keys` file; the reason on failure names the line that is wrong.
std::expected<std::vector<PublicKey>, std::string> parse_key_list(std::string_view text);

/// Checks that `signature` is `root`'s over `text` and that its trusted comment is a key list's;
/// returns the list. The reason otherwise completes "the key list ...". Whether it has expired or
/// is older than another is for the caller.
std::expected<KeyList, std::string> verify_key_list(const PublicKey& root,
                                                    const Signature& signature,
                                                    std::string_view text);

}  // namespace velmora::logic::sign
