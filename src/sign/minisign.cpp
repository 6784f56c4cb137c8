/*
 * Creates, reads, writes and checks minisign keys and signatures, with libsodium doing the
 * cryptography. The parse functions split text into lines, decode base64 to an exact byte count
 * and copy fields from fixed offsets; the file_text functions build the same layouts. For signing,
 * a file's bytes go through Hasher, and sign makes one signature over the hash and a second over
 * that signature plus the trusted comment. A full check therefore needs both verify_hash and
 * verify_comment. Malformed text comes back as an error value, while a failed libsodium start
 * throws.
 */
#include "sign/minisign.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velmora::logic::sign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Signature algorithms: Ed25519 over the file itself ("Ed", also the key algorithm) and over
// its BLAKE2b-512 hash ("ED"); the secret key's checksum algorithm, BLAKE2b-256 ("B2").
constexpr std::array<std::uint8_t, 2> kKeyAlgorithm = {'E', 'd'};
constexpr std::array<std::uint8_t, 2> kPrehashed = {'E', 'D'};
constexpr std::array<std::uint8_t, 2> kNoKdf = {0, 0};
constexpr std::array<std::uint8_t, 2> kChecksumAlgorithm = {'B', '2'};
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kLimitsSize = 16;  // two little-endian 64-bit scrypt limits
constexpr std::size_t kChecksumSize = 32;
constexpr std::size_t kPublicKeySize = 2 + 8 + 32;
// 158 bytes: three 2-byte marks (key, KDF and checksum algorithm), salt, limits, key ID, key pair
// and checksum. SecretKey's parse and file_text both rely on this order.
constexpr std::size_t kSecretKeySize = 2 + 2 + 2 + kSaltSize + kLimitsSize + 8 + 64 + kChecksumSize;
constexpr std::size_t kSignatureSize = 2 + 8 + 64;

void ensure_sodium() {
  // The static runs sodium_init once, even with concurrent callers, and keeps a failure, so later
  // calls throw too. A result of 1 means it was already initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

std::string to_base64(std::span<const std::uint8_t> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating zero, which must not stay in the string: 42 bytes need
  // 57 characters of buffer but give 56 of text.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Decodes `text` that must hold exactly `size` bytes of padded standard base64.
std::expected<std::vector<std::uint8_t>, std::string> from_base64(std::string_view text,
                                                                  std::size_t size) {
  ensure_sodium();
  std::vector<std::uint8_t> bytes(size);
  std::size_t length = 0;
  const char* end = nullptr;
  // Too many bytes overflow the buffer's limit and fail the call. Since an end pointer is passed,
  // trailing characters do not fail it, so the end is compared here; too few bytes show up in the
  // length.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::unexpected("not base64 of " + std::to_string(size) + " bytes");
  }
  return bytes;
}

// The lines of `text` without their line ends ("\n" or "\r\n"); a last line end is optional and
// empty lines at the end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text and must not outlive it. For example, "a\r\n\r\nb\n\n"
  // gives "a", "" and "b": the empty line in the middle stays, the one at the end goes.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool one_line(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

// The size is tested first, so input shorter than the prefix gives false and is not read past its
// end.
template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& prefix) {
  return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Unkeyed BLAKE2b with 32 bytes of output over the key algorithm, the key ID and the 64 key bytes.
// The KDF mark, salt and limits are not covered.
std::array<std::uint8_t, kChecksumSize> secret_checksum(const SecretKey& key) {
  std::array<std::uint8_t, kChecksumSize> sum{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sum.size());
  crypto_generichash_update(&state, kKeyAlgorithm.data(), kKeyAlgorithm.size());
  crypto_generichash_update(&state, key.id.data(), key.id.size());
  crypto_generichash_update(&state, key.key.data(), key.key.size());
  crypto_generichash_final(&state, sum.data(), sum.size());
  return sum;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Walking backwards puts the most significant byte first: an ID of 01 02 followed by six zero
  // bytes prints as 0000000000000201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text += kDigits[*it >> 4];
    text += kDigits[*it & 15];
  }
  return text;
}

std::string PublicKey::encoded() const {
  std::vector<std::uint8_t> bytes(kKeyAlgorithm.begin(), kKeyAlgorithm.end());
  bytes.insert(bytes.end(), id.begin(), id.end());
  bytes.insert(bytes.end(), key.begin(), key.end());
  return to_base64(bytes);
}

std::string PublicKey::file_text() const {
  return std::string(kUntrustedPrefix) + "minisign public key " + key_id_text(id) + "\n" +
         encoded() + "\n";
}

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.empty()) return std::unexpected("the public key is empty");
  // Only the last line is decoded, so a comment line above it is neither required nor checked.
  auto bytes = from_base64(lines.back(), kPublicKeySize);
  if (!bytes) return std::unexpected("the public key is " + bytes.error());
  if (!starts_with(*bytes, kKeyAlgorithm)) {
    return std::unexpected("the public key is not an Ed25519 key");
  }
  PublicKey key;
  // The decoded bytes are the algorithm at 0-1, the ID at 2-9 and the key at 10-41. from_base64
  // has already fixed the length at 42, so the copies stay in range.
  std::copy_n(bytes->begin() + 2, key.id.size(), key.id.begin());
  std::copy_n(bytes->begin() + 2 + key.id.size(), key.key.size(), key.key.begin());
  return key;
}

// sodium_memzero is used because a plain memset before destruction may be optimised away. Each
// copy of a key wipes its own bytes; the ID is left as it is.
SecretKey::~SecretKey() {
  sodium_memzero(key.data(), key.size());
}

PublicKey SecretKey::public_key() const {
  PublicKey pub;
  pub.id = id;
  // The public key is the second half of the 64 bytes, so it is copied out, not computed.
  crypto_sign_ed25519_sk_to_pk(pub.key.data(), key.data());
  return pub;
}

std::string SecretKey::file_text() const {
  std::vector<std::uint8_t> bytes(kSecretKeySize, 0);
  auto out = bytes.begin();
  out = std::copy(kKeyAlgorithm.begin(), kKeyAlgorithm.end(), out);
  out = std::copy(kNoKdf.begin(), kNoKdf.end(), out);
  out = std::copy(kChecksumAlgorithm.begin(), kChecksumAlgorithm.end(), out);
  // Skips the salt and the limits, which stay zero from the buffer's initialisation because no
  // password is used.
  out += kSaltSize + kLimitsSize;
  out = std::copy(id.begin(), id.end(), out);
  out = std::copy(key.begin(), key.end(), out);
  // A real checksum is written instead of zeros, which lets parse check the ID as well as the key
  // pair.
  const auto sum = secret_checksum(*this);
  std::copy(sum.begin(), sum.end(), out);
  std::string text = std::string(kUntrustedPrefix) + "minisign secret key " + key_id_text(id) +
                     "\n" + to_base64(bytes) + "\n";
  // Only the raw bytes are wiped. The returned text still holds the secret key in base64, so
  // callers must treat it as secret.
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::expected<SecretKey, std::string> SecretKey::parse(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected("the secret key file is not two lines with an untrusted comment");
  }
  auto bytes = from_base64(lines[1], kSecretKeySize);
  if (!bytes) return std::unexpected("the secret key is " + bytes.error());
  const std::span<const std::uint8_t> all(*bytes);
  SecretKey secret;
  // The marks sit at offsets 0 (key), 2 (KDF) and 4 (checksum). The KDF is judged only when the
  // other two fit, so data of another kind is reported as damaged, not as password-protected.
  bool good = starts_with(all, kKeyAlgorithm) && starts_with(all.subspan(4), kChecksumAlgorithm);
  if (good && !starts_with(all.subspan(2), kNoKdf)) {
    sodium_memzero(bytes->data(), bytes->size());
    return std::unexpected("the secret key is protected by a password, which is not supported");
  }
  // Skips 6 + 32 + 16 = 54 bytes. The ID is then at 54, the key pair at 62 and the checksum at
  // 126.
  auto at = all.subspan(6 + kSaltSize + kLimitsSize);
  std::copy_n(at.begin(), secret.id.size(), secret.id.begin());
  std::copy_n(at.begin() + 8, secret.key.size(), secret.key.begin());
  // minisign leaves the checksum of a key without a password zero; the key pair is then checked
  // by deriving it again from its seed.
  const auto checksum = at.subspan(8 + 64);
  const bool unchecked = std::ranges::all_of(checksum, [](std::uint8_t b) { return b == 0; });
  good = good && (unchecked || std::ranges::equal(secret_checksum(secret), checksum));
  // The checksum is a view into these bytes, so they can be wiped only after the comparison above.
  // The vector would release its memory without clearing it.
  sodium_memzero(bytes->data(), bytes->size());
  if (good) {
    ensure_sodium();
    std::array<std::uint8_t, 32> pub{};
    std::array<std::uint8_t, 64> derived{};
    // The first 32 bytes of the stored key are the seed. Deriving the pair again and comparing all
    // 64 bytes shows whether the stored public half belongs to it; this runs even when the
    // checksum matched.
    crypto_sign_seed_keypair(pub.data(), derived.data(), secret.key.data());
    good = sodium_memcmp(derived.data(), secret.key.data(), derived.size()) == 0;
    sodium_memzero(derived.data(), derived.size());
  }
  if (!good) return std::unexpected("the secret key is damaged or not an Ed25519 key");
  return secret;
}

SecretKey SecretKey::generate() {
  ensure_sodium();
  SecretKey secret;
  std::array<std::uint8_t, 32> pub{};
  // The separate public key is not kept, because libsodium also stores it in the second half of
  // the secret key.
  crypto_sign_keypair(pub.data(), secret.key.data());
  // The ID is random and not derived from the key; it serves to match signatures with keys.
  random_bytes(secret.id);
  return secret;
}

std::string Signature::file_text() const {
  std::vector<std::uint8_t> bytes(kPrehashed.begin(), kPrehashed.end());
  bytes.insert(bytes.end(), key_id.begin(), key_id.end());
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  return std::string(kUntrustedPrefix) + untrusted_comment + "\n" + to_base64(bytes) + "\n" +
         std::string(kTrustedPrefix) + trusted_comment + "\n" + to_base64(global_signature) + "\n";
}

std::expected<Signature, std::string> Signature::parse(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) {
    return std::unexpected("it has " + std::to_string(lines.size()) + " lines instead of 4");
  }
  // A line ends with "\n" or "\r\n"; a carriage return anywhere else would stay in a comment.
  if (std::ranges::any_of(lines, [](std::string_view line) { return !one_line(line); })) {
    return std::unexpected("a line holds a carriage return that does not end it");
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected("its first line is not an untrusted comment");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("its third line is not a trusted comment");
  }
  auto bytes = from_base64(lines[1], kSignatureSize);
  if (!bytes) return std::unexpected("its signature line is " + bytes.error());
  // A signature over the file itself ("Ed") is refused, since verify_hash works only from a hash.
  if (!starts_with(*bytes, kPrehashed)) {
    return std::unexpected("its signature is not of a BLAKE2b-512 hash with Ed25519");
  }
  auto global = from_base64(lines[3], 64);
  if (!global) return std::unexpected("its trusted comment signature line is " + global.error());

  Signature result;
  result.untrusted_comment = lines[0].substr(kUntrustedPrefix.size());
  // The decoded 74 bytes are the algorithm at 0-1, the key ID at 2-9 and the signature at 10-73.
  std::copy_n(bytes->begin() + 2, result.key_id.size(), result.key_id.begin());
  std::copy_n(bytes->begin() + 10, result.signature.size(), result.signature.begin());
  result.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  std::copy_n(global->begin(), result.global_signature.size(), result.global_signature.begin());
  return result;
}

Hasher::Hasher() {
  ensure_sodium();
  // The output length is a parameter of BLAKE2b itself, so the 64 bytes requested here must match
  // the size of Hash that finish asks for.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

// Finishing ends the state: it takes no more bytes and cannot be finished again, so another file
// needs a new Hasher.
Hash Hasher::finish() {
  Hash hash{};
  crypto_generichash_final(&state_, hash.data(), hash.size());
  return hash;
}

Signature sign(const SecretKey& key, const Hash& hash, std::string trusted_comment,
               std::string untrusted_comment) {
  ensure_sodium();
  // A line feed in a comment would add a line and make Signature::parse refuse the file. A
  // carriage return at its end would be read as part of the line end, so the trusted comment read
  // back would no longer match its signature.
  if (!one_line(trusted_comment) || !one_line(untrusted_comment)) {
    throw std::invalid_argument("a signature comment must be one line");
  }
  Signature result;
  result.untrusted_comment = std::move(untrusted_comment);
  result.key_id = key.id;
  crypto_sign_detached(result.signature.data(), nullptr, hash.data(), hash.size(), key.key.data());
  result.trusted_comment = std::move(trusted_comment);
  // Signature first, then comment: verify_comment rebuilds the same bytes, so the order must
  // agree. A 10-byte comment gives a 74-byte message. The untrusted comment is not included, so
  // changing it breaks neither signature.
  std::vector<std::uint8_t> global(result.signature.begin(), result.signature.end());
  global.insert(global.end(), result.trusted_comment.begin(), result.trusted_comment.end());
  crypto_sign_detached(result.global_signature.data(), nullptr, global.data(), global.size(),
                       key.key.data());
  return result;
}

// Says nothing about a file: the result ties the trusted comment to the signature, and verify_hash
// ties that signature to the content.
bool verify_comment(const PublicKey& key, const Signature& signature) {
  ensure_sodium();
  // The ID is not covered by either signature. It only rules out another key early; the Ed25519
  // check decides.
  if (key.id != signature.key_id) return false;
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), global.data(),
                                     global.size(), key.key.data()) == 0;
}

bool verify_hash(const PublicKey& key, const Signature& signature, const Hash& hash) {
  ensure_sodium();
  return key.id == signature.key_id &&
         crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                     key.key.data()) == 0;
}

void random_bytes(std::span<std::uint8_t> into) {
  ensure_sodium();
  randombytes_buf(into.data(), into.size());
}

}  // namespace velmora::logic::sign
