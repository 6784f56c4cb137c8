#pragma once

// Release verification: with a public key compiled in, a package is installed only when a
// minisign signature by that key vouches for it and for the release being installed.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "feed/small_file.h"
#include "sign/minisign.h"
#include "sign/release_comment.h"
#include "support/datetime.h"
#include "transport/download.h"

namespace velmora::logic {

/// The key that release packages must be signed with, from its one-line form; an empty text
/// means none (packages are not verified). A text that is not a public key ends the program (the
/// build checks the key it compiles in).
std::optional<sign::PublicKey> release_key_from(std::string_view encoded);
/// The root key of the key list (feed/key_list.h), from its one-line form, as above.
std::optional<sign::PublicKey> root_key_from(std::string_view encoded);

/// One package checked against its signature while it streams in.
class PackageCheck {
 public:
  /// Reads `signature_text`, fetched from `url`, and checks that it is `key`'s and names the
  /// release (`tag`, `created_at`, this program's platform).
  static std::expected<PackageCheck, error::Verify> begin(const sign::PublicKey& key,
                                                          std::string_view url,
                                                          std::string_view signature_text,
                                                          std::string_view tag,
                                                          const support::DateTime& created_at);
  /// As above, for a signature by any of `keys`: the one whose key ID the signature names.
  static std::expected<PackageCheck, error::Verify> begin(std::span<const sign::PublicKey> keys,
                                                          std::string_view url,
                                                          std::string_view signature_text,
                                                          std::string_view tag,
                                                          const support::DateTime& created_at);

  /// The package answer's head; refused for a status other than 200 (or 206, the rest of a
  /// package begun earlier: `answered_instead`) or a whole length above the signed size
  /// (`Damaged`, as every refusal of the package's bytes).
  std::expected<void, error::Verify> head(long status,
                                          std::optional<std::uint64_t> declared_length);
  /// The next piece of the package; refused once the package is longer than the signed size.
  std::expected<void, error::Verify> add(std::span<const std::uint8_t> chunk);
  /// The package starts again from its first byte: what was added so far, and a refusal of it,
  /// are dropped.
  void restart();
  /// `head`, `add` and `restart` as a download's watch, whose refusals end the download
  /// (`refused_body`). This check must outlive the download.
  http::DownloadWatch watch();
  /// The package's size as its signature names it.
  std::uint64_t size() const { return size_; }
  /// After the last piece: the package has the signed size and matches the signature; a refusal
  /// of `head` or `add` since the last start stands.
  std::expected<void, error::Verify> finish();

 private:
  PackageCheck(sign::PublicKey key, sign::Signature signature, std::string url, std::uint64_t size);
  std::unexpected<error::Verify> refuse(error::Verify refusal);

  sign::PublicKey key_;
  sign::Signature signature_;
  std::string url_;
  std::uint64_t size_ = 0;
  std::uint64_t received_ = 0;
  sign::Hasher hasher_;
  std::optional<error::Verify> refusal_;
};

/// Fetches the signature of the package at `url` and begins its check against `keys`. Fails
/// with `Verify` when the signature is not there (any status but 200), is larger than
/// `kLargestSignature` or is refused by `PackageCheck::begin` (`Refused`), and with `Http` when
/// it cannot be fetched.
asio::awaitable<std::expected<PackageCheck, Error>> fetch_check(http::Client& client,
                                                                std::vector<sign::PublicKey> keys,
                                                                std::string url, std::string tag,
                                                                support::DateTime created_at);

}  // namespace velmora::logic
