#pragma once

// minisign's key and signature files: Ed25519 signatures over the BLAKE2b-512 hash of a file, with
// a trusted comment signed together with that signature. The cryptography is libsodium's.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora::logic::sign {

using KeyId = std::array<std::uint8_t, 8>;
using Hash = std::array<std::uint8_t, 64>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

/// A key ID as minisign shows it: the 8 bytes read as a little-endian number, 16 upper-case hex
/// digits.
std::string key_id_text(const KeyId& id);

/// A public key: its ID and the Ed25519 public key.
struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};

  /// The one-line form ("RW" followed by base64), as printed and as compiled into the updater.
  std::string encoded() const;
  /// The file: an untrusted comment line and the one-line form.
  std::string file_text() const;
  /// Reads the one-line form, or a whole public key file (its last non-empty line).
  static std::expected<PublicKey, std::string> parse(std::string_view text);
};

/// An unencrypted secret key. Its bytes are wiped when it goes.
struct SecretKey {
  KeyId id{};
  std::array<std::uint8_t, 64> key{};  // Ed25519 seed and public key, as libsodium keeps them

  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  PublicKey public_key() const;
  /// The file in minisign's format, without a password.
  std::string file_text() const;
  /// Reads a secret key file without a password (an encrypted one is refused).
  static std::expected<SecretKey, std::string> parse(std::string_view text);
  /// A new random key pair.
  static SecretKey generate();
};

/// A detached signature file.
struct Signature {
  std::string untrusted_comment;
  KeyId key_id{};
  Ed25519Signature signature{};  // over the BLAKE2b-512 hash of the file
  std::string trusted_comment;
  Ed25519Signature global_signature{};  // over `signature` followed by `trusted_comment`

  std::string file_text() const;
  /// Reads a signature file: four lines, the prehashed algorithm only. The reason on failure
  /// names the line or part that is wrong.
  static std::expected<Signature, std::string> parse(std::string_view text);
};

/// BLAKE2b-512 over bytes fed in pieces.
class Hasher {
 public:
  Hasher();
  void update(std::span<const std::uint8_t> bytes);
  Hash finish();

 private:
  crypto_generichash_state state_{};
};

/// Fills `into` from the system's random source.
void random_bytes(std::span<std::uint8_t> into);

/// Signs `hash` with `key`, binding `trusted_comment` (one line) to it.
Signature sign(const SecretKey& key, const Hash& hash, std::string trusted_comment,
               std::string untrusted_comment);

/// True when the trusted comment and its signature come from `key`.
bool verify_comment(const PublicKey& key, const Signature& signature);
/// True when `signature` is `key`'s over `hash`.
bool verify_hash(const PublicKey& key, const Signature& signature, const Hash& hash);

}  // namespace velmora::logic::sign
