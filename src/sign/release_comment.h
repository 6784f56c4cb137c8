#pragma once

// The trusted comment that binds a signed package to its release:
//   velmora tag=TAG created_at=RFC3339 platform=PLATFORM size=BYTES
// Single spaces between the five fields, in this order. TAG is one or more printable ASCII
// characters other than the space (0x21-0x7E); created_at an RFC 3339 date-time with "T" between
// date and time; PLATFORM "linux" or "windows"; BYTES the package's length in decimal digits
// without leading zeros.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sign/minisign.h"
#include "support/datetime.h"

namespace velmora::logic::sign {

struct ReleaseComment {
  std::string tag;
  std::string created_at;  // as written; compared as the instant it denotes
  std::string platform;
  std::uint64_t size = 0;

  /// The comment's text. The fields must be valid (see `valid_tag`).
  std::string text() const;
  /// Reads a comment; the reason on failure names the field that is wrong.
  static std::expected<ReleaseComment, std::string> parse(std::string_view text);
};

/// True when `tag` can be named in a release comment.
bool valid_tag(std::string_view tag);

/// Checks that `signature` is `key`'s and that its trusted comment names the release `tag`,
/// created at `created_at` (the same instant), for `platform`. Returns the comment, or the reason
/// why the signature does not vouch for that release. The package itself is checked apart.
std::expected<ReleaseComment, std::string> verify_release(const PublicKey& key,
                                                          const Signature& signature,
                                                          std::string_view tag,
                                                          const support::DateTime& created_at,
                                                          std::string_view platform);

/// The platform word of this program: "windows" or "linux".
std::string_view this_platform();

}  // namespace velmora::logic::sign
