/*
 * Checks a package against its minisign signature while its bytes arrive. `fetch_check` downloads
 * the signature and `PackageCheck::begin` ties it to a key and a release, which yields the signed
 * size. The answer's head and each chunk are then held against that size, directly or through
 * `watch`, and the chunks are hashed. `finish` gives the verdict after the last chunk. A refusal
 * by `head` or `add` is remembered until `restart`, so a later `finish` cannot turn it into
 * success.
 */
#include "fetch/verify.h"

#include <utility>

#include "support/fatal.h"

namespace velmora::logic {

namespace {

// Leaves the category at the default of `error::Verify`; `damaged` sets one, for refusals of the
// package itself.
std::unexpected<error::Verify> refused(std::string reason) {
  return std::unexpected(error::Verify{std::move(reason)});
}

// A check's verdict as a download's watch gives it: a refusal ends the download.
http::Taken ending(std::expected<void, error::Verify> seen) {
  if (seen) return {};
  return std::unexpected(refused_body(std::move(seen.error())));
}

// The package's bytes, or its answer, are not what its signature vouches for.
error::Verify damaged(std::string reason) {
  return error::Verify(std::move(reason), Category::Damaged);
}

// With no keys the loop adds nothing and the message says that no key is trusted; otherwise the
// IDs are joined with commas.
std::string untrusted_signer(std::span<const sign::PublicKey> keys, const sign::KeyId& signer) {
  std::string trusted;
  for (const sign::PublicKey& key : keys) {
    trusted += (trusted.empty() ? "" : ", ") + sign::key_id_text(key.id);
  }
  return "the signature was made by a key that is not trusted (key ID " +
         sign::key_id_text(signer) +
         (keys.empty() ? std::string("; no key is trusted)")
                       : "; the trusted keys' IDs are " + trusted + ")");
}

// An empty text and an invalid one must stay apart. Empty gives no key, which for the release key
// means packages are not verified; treating an unreadable key the same way would silently turn
// verification off, so it ends the program.
std::optional<sign::PublicKey> built_in_key(std::string_view encoded, std::string_view which) {
  if (encoded.empty()) return std::nullopt;
  auto key = sign::PublicKey::parse(encoded);
  if (!key) support::fatal("The " + std::string(which) + " built into this program is not valid.");
  return *key;
}

}  // namespace

std::optional<sign::PublicKey> release_key_from(std::string_view encoded) {
  return built_in_key(encoded, "release public key");
}

std::optional<sign::PublicKey> root_key_from(std::string_view encoded) {
  return built_in_key(encoded, "root public key");
}

std::expected<PackageCheck, error::Verify> PackageCheck::begin(
    const sign::PublicKey& key, std::string_view url, std::string_view signature_text,
    std::string_view tag, const support::DateTime& created_at) {
  return begin(std::span(&key, 1), url, signature_text, tag, created_at);
}

std::expected<PackageCheck, error::Verify> PackageCheck::begin(
    std::span<const sign::PublicKey> keys, std::string_view url, std::string_view signature_text,
    std::string_view tag, const support::DateTime& created_at) {
  const std::string where = signature_url(url);
  auto signature = sign::Signature::parse(signature_text);
  if (!signature) {
    return refused("the signature at " + where +
                   " is not a minisign signature: " + signature.error());
  }
  // One key trusted: its own refusal names it. Of several, the one the signature names.
  const sign::PublicKey* key = keys.size() == 1 ? keys.data() : nullptr;
  // The first key with the signature's ID wins, and a later one with the same ID is passed over. A
  // sole key is already chosen without comparing IDs, which leaves a mismatch to `verify_release`.
  for (const sign::PublicKey& trusted : keys) {
    if (!key && trusted.id == signature->key_id) key = &trusted;
  }
  if (!key) return refused(untrusted_signer(keys, signature->key_id));
  // The signed size is used only after this succeeds; it becomes the limit for `head` and `add`
  // and the exact length for `finish`.
  auto release = sign::verify_release(*key, *signature, tag, created_at, sign::this_platform());
  if (!release) return refused(release.error());
  return PackageCheck(*key, std::move(*signature), std::string(url), release->size);
}

PackageCheck::PackageCheck(sign::PublicKey key, sign::Signature signature, std::string url,
                           std::uint64_t size)
    : key_(key), signature_(std::move(signature)), url_(std::move(url)), size_(size) {}

// Keeps one copy for `finish` and returns the other, so a caller that goes on after a refusal
// still fails at the end.
std::unexpected<error::Verify> PackageCheck::refuse(error::Verify refusal) {
  refusal_ = refusal;
  return std::unexpected(std::move(refusal));
}

std::expected<void, error::Verify> PackageCheck::head(
    long status, std::optional<std::uint64_t> declared_length) {
  // 206: the rest of a package whose beginning was held already.
  if (status != 200 && status != 206) {
    return refuse(answered_instead(
        "the package at " + url_ + " was answered with HTTP status " + std::to_string(status), url_,
        status));
  }
  // The declared length is that of the whole package, also for a 206. A missing or smaller one
  // passes here: the count in `add` and `finish` settles the real length.
  if (declared_length && *declared_length > size_) {
    return refuse(damaged("the package declares " + std::to_string(*declared_length) +
                          " bytes, more than the signed size of " + std::to_string(size_) +
                          " bytes"));
  }
  return {};
}

// The callbacks hold `this`, so the check must be at its final place before this is called: moving
// it afterwards would leave them pointing at the old object.
http::DownloadWatch PackageCheck::watch() {
  http::DownloadWatch watch;
  watch.head = [this](long status, std::optional<std::uint64_t> declared) {
    return ending(head(status, declared));
  };
  watch.chunk = [this](std::span<const std::uint8_t> chunk) { return ending(add(chunk)); };
  watch.restart = [this] { restart(); };
  return watch;
}

// Count, hash and refusal must be reset together, or bytes of the dropped attempt would count
// towards the new one. Key, signature and signed size stay, as the package is still the same.
void PackageCheck::restart() {
  refusal_.reset();
  received_ = 0;
  hasher_ = sign::Hasher();
}

std::expected<void, error::Verify> PackageCheck::add(std::span<const std::uint8_t> chunk) {
  received_ += chunk.size();
  // The count is tested before hashing: with a signed size of 1000 and 900 received, a chunk of
  // 200 makes 1100 and is refused unhashed. The count stays above the limit, so further chunks are
  // refused too.
  if (received_ > size_) {
    return refuse(damaged("the package is longer than the signed size of " + std::to_string(size_) +
                          " bytes"));
  }
  hasher_.update(chunk);
  return {};
}

std::expected<void, error::Verify> PackageCheck::finish() {
  // Returned as a copy, so the stored refusal remains. It comes first because it names the
  // original cause, where the tests below might report just a short package.
  if (refusal_) return std::unexpected(*refusal_);
  if (received_ != size_) {
    return std::unexpected(damaged("the package is " + std::to_string(received_) +
                                   " bytes, shorter than the signed size of " +
                                   std::to_string(size_) + " bytes"));
  }
  // Reached only with exactly the signed number of bytes, so a failure here means different
  // content, not a wrong length.
  if (!sign::verify_hash(key_, signature_, hasher_.finish())) {
    return std::unexpected(damaged("the package does not match its signature"));
  }
  return {};
}

// Keys, URL and tag are taken by value, so the coroutine owns them while the download is awaited.
// `client` is a reference and must live until then.
asio::awaitable<std::expected<PackageCheck, Error>> fetch_check(http::Client& client,
                                                                std::vector<sign::PublicKey> keys,
                                                                std::string url, std::string tag,
                                                                support::DateTime created_at) {
  auto text = co_await fetch_small_file(client, signature_url(url), "signature");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto check = PackageCheck::begin(keys, url, *text, tag, created_at);
  if (!check) co_return std::unexpected(Error(std::move(check.error())));
  co_return std::move(*check);
}

}  // namespace velmora::logic
