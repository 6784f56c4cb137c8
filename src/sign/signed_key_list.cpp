/*
 * Writes and reads the signed list of public keys and the comments that carry a list's serial and
 * expiry. verify_key_list goes from the key ID to the two signature checks, and only then reads
 * the comment and the keys, so nothing in the list is interpreted before its signature holds. The
 * comments of key lists and version lists share one parser and differ in their first word, which
 * keeps one from being taken for the other. Serial and expiry are returned without being judged.
 */
#include "sign/signed_key_list.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace velmora::logic::sign {

namespace {

constexpr std::string_view kWord = "velmora-keys";
constexpr std::string_view kVersionsWord = "velmora-versions";
// The leading space belongs to the key: it is the separator, and it makes sure that the word
// before it ends there, so "velmora-keysX serial=1" fails.
constexpr std::string_view kSerial = " serial=";
constexpr std::string_view kExpires = " expires=";

// Takes the whole of `digits` or fails: empty text, "+5", "7x", "07" and values over 64 bits are
// refused, while a lone "0" is accepted.
bool read_serial(std::string_view digits, std::uint64_t& serial) {
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), serial);
  return !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() &&
         (digits.size() == 1 || digits[0] != '0');
}

// Reads "WORD serial=N expires=T" into `serial` and `expires`; the reason on failure.
std::expected<void, std::string> parse_comment(std::string_view word, std::string_view text,
                                               std::uint64_t& serial, std::string& expires_text) {
  if (!text.starts_with(word)) return std::unexpected("it is not \"" + std::string(word) + "\"");
  text.remove_prefix(word.size());
  if (!text.starts_with(kSerial)) return std::unexpected(std::string("field 2 is not serial=..."));
  text.remove_prefix(kSerial.size());
  // Without a space `end` is npos and substr takes all that is left. "serial=12" alone therefore
  // reads as a good number and fails below for its lacking third field.
  const std::size_t end = text.find(' ');
  if (!read_serial(text.substr(0, end), serial)) {
    return std::unexpected(std::string("its serial is not a number"));
  }
  if (end == std::string_view::npos || !text.substr(end).starts_with(kExpires)) {
    return std::unexpected(std::string("field 3 is not expires=..."));
  }
  // In "12 expires=2030-01-01T00:00:00Z" the space is at 2 and the key is 9 characters long, so
  // the date begins at 11.
  const std::string_view expires = text.substr(end + kExpires.size());
  if (expires.find_first_of("tz ") != std::string_view::npos ||
      !support::DateTime::parse_rfc3339(expires)) {
    return std::unexpected(std::string("its expiry is not an RFC 3339 date-time"));
  }
  // `serial` is already written when the expiry fails, so the outputs count only on success; both
  // callers drop their comment on failure.
  expires_text = expires;
  return {};
}

}  // namespace

std::string KeyListComment::text() const {
  return std::string(kWord) + std::string(kSerial) + std::to_string(serial) +
         std::string(kExpires) + expires;
}

std::expected<KeyListComment, std::string> KeyListComment::parse(std::string_view text) {
  KeyListComment comment;
  auto read = parse_comment(kWord, text, comment.serial, comment.expires);
  if (!read) return std::unexpected(std::move(read.error()));
  return comment;
}

std::string VersionListComment::text() const {
  return std::string(kVersionsWord) + std::string(kSerial) + std::to_string(serial) +
         std::string(kExpires) + expires;
}

std::expected<VersionListComment, std::string> VersionListComment::parse(std::string_view text) {
  VersionListComment comment;
  auto read = parse_comment(kVersionsWord, text, comment.serial, comment.expires);
  if (!read) return std::unexpected(std::move(read.error()));
  return comment;
}

// The last key gets its line feed too, as parse_key_list demands. No keys give an empty text,
// which reads back as an empty list.
std::string key_list_text(std::span<const PublicKey> keys) {
  std::string text;
  for (const PublicKey& key : keys) text += key.encoded() + "\n";
  return text;
}

std::expected<std::vector<PublicKey>, std::string> parse_key_list(std::string_view text) {
  std::vector<PublicKey> keys;
  for (std::size_t line = 1; !text.empty(); ++line) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return std::unexpected("line " + std::to_string(line) + " does not end with a line feed");
    }
    // One line, nothing around the key: PublicKey::parse alone would take a whole key file.
    const std::string_view encoded = text.substr(0, end);
    // "\r" is among the refused characters, so a list whose lines end in CR LF fails at its first
    // line.
    auto key = encoded.find_first_of(" \r\t") == std::string_view::npos
                   ? PublicKey::parse(encoded)
                   : std::unexpected(std::string("it holds more than the key"));
    if (!key) return std::unexpected("line " + std::to_string(line) + ": " + key.error());
    // Compares IDs, not whole keys: two different keys with the same ID are refused as well, so an
    // ID picks out at most one key of the list.
    if (std::ranges::any_of(keys, [&](const PublicKey& k) { return k.id == key->id; })) {
      return std::unexpected("line " + std::to_string(line) + " names key " + key_id_text(key->id) +
                             " again");
    }
    keys.push_back(*key);
    text.remove_prefix(end + 1);
  }
  return keys;
}

std::expected<KeyList, std::string> verify_key_list(const PublicKey& root,
                                                    const Signature& signature,
                                                    std::string_view text) {
  if (signature.key_id != root.id) {
    return std::unexpected("was signed by another key than the root key (key ID " +
                           key_id_text(signature.key_id) + "; the root key's ID is " +
                           key_id_text(root.id) + ")");
  }
  // The hash runs over the exact bytes received, before any parsing, so even a changed line ending
  // makes the check below fail.
  Hasher hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // Both checks are needed: the first covers the trusted comment with its serial and expiry, the
  // second the text of the list.
  if (!verify_comment(root, signature) || !verify_hash(root, signature, hasher.finish())) {
    return std::unexpected(std::string("does not match its signature"));
  }
  auto comment = KeyListComment::parse(signature.trusted_comment);
  if (!comment) {
    return std::unexpected("has the trusted comment \"" + signature.trusted_comment +
                           "\", which does not describe a key list: " + comment.error());
  }
  auto keys = parse_key_list(text);
  if (!keys) return std::unexpected("is not a list of public keys: " + keys.error());
  // The expiry is dereferenced without a test because KeyListComment::parse succeeds only if the
  // same parser has accepted that very text.
  return KeyList{.keys = std::move(*keys),
                 .serial = comment->serial,
                 .expires = *support::DateTime::parse_rfc3339(comment->expires)};
}

}  // namespace velmora::logic::sign
