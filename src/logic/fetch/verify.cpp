/*
 * Checks a downloaded package against its minisign signature while the bytes arrive. fetch_check
 * downloads the small signature file and hands its text to PackageCheck::begin, which yields a
 * check only if the signature covers the expected release. The package download then drives that
 * check through the callbacks of watch(), which stop it early on a bad status or too many bytes.
 * Only finish() gives the verdict, so the package must not be used before it succeeds.
 */
#include "logic/fetch/verify.h"

#include <utility>

#include "support/fatal.h"

namespace velmora::logic {

namespace {

std::unexpected<error::Verify> refused(std::string reason) {
  return std::unexpected(error::Verify{std::move(reason)});
}

}  // namespace

std::optional<sign::PublicKey> release_key_from(std::string_view encoded) {
  // An empty text is reported as no key, which the caller must handle; a text that is present but
  // malformed ends the program.
  if (encoded.empty()) return std::nullopt;
  auto key = sign::PublicKey::parse(encoded);
  if (!key) support::fatal("The release public key built into this program is not valid.");
  return *key;
}

std::string signature_url(std::string_view url) {
  // The suffix is added to the whole text: package.zip becomes package.zip.minisig.
  return std::string(url) + ".minisig";
}

std::expected<PackageCheck, error::Verify> PackageCheck::begin(
    const sign::PublicKey& key, std::string_view url, std::string_view signature_text,
    std::string_view tag, const support::DateTime& created_at) {
  const std::string where = signature_url(url);
  auto signature = sign::Signature::parse(signature_text);
  if (!signature) {
    return refused("the signature at " + where +
                   " is not a minisign signature: " + signature.error());
  }
  // Runs before any package byte is fetched. The size it returns is the limit that head, add and
  // finish measure against.
  auto release = sign::verify_release(key, *signature, tag, created_at, sign::this_platform());
  if (!release) return refused(release.error());
  return PackageCheck(key, std::move(*signature), std::string(url), release->size);
}

PackageCheck::PackageCheck(sign::PublicKey key, sign::Signature signature, std::string url,
                           std::uint64_t size)
    : key_(key), signature_(std::move(signature)), url_(std::move(url)), size_(size) {}

// The download callbacks can only answer yes or no, so the reason is kept here for finish() to
// report. The false it returns is passed on as the callback's answer.
bool PackageCheck::refuse(std::string reason) {
  refusal_ = error::Verify{std::move(reason)};
  return false;
}

bool PackageCheck::head(long status, std::optional<std::uint64_t> declared_length) {
  // 206: the rest of a package whose beginning was held already.
  if (status != 200 && status != 206) {
    return refuse("the package at " + url_ + " was answered with HTTP status " +
                  std::to_string(status));
  }
  // With a signed size of 1000, a declared 1000 passes and 1001 is refused. A smaller or absent
  // length passes too, because a 206 may cover only the rest; finish() checks the total.
  if (declared_length && *declared_length > size_) {
    return refuse("the package declares " + std::to_string(*declared_length) +
                  " bytes, more than the signed size of " + std::to_string(size_) + " bytes");
  }
  return true;
}

http::DownloadWatch PackageCheck::watch() {
  http::DownloadWatch watch;
  // The callbacks hold this, so the check must neither move nor be destroyed while the watch is in
  // use.
  watch.head = [this](long status, std::optional<std::uint64_t> declared) {
    return head(status, declared);
  };
  watch.chunk = [this](std::span<const std::uint8_t> chunk) { return add(chunk); };
  watch.restart = [this] { restart(); };
  return watch;
}

void PackageCheck::restart() {
  // All three go together: an old count would make the new download seem too long, and an old hash
  // would never match.
  refusal_.reset();
  received_ = 0;
  hasher_ = sign::Hasher();
}

bool PackageCheck::add(std::span<const std::uint8_t> chunk) {
  // Counted before hashing, so a chunk that crosses the limit is never hashed. With 900 of 1000
  // bytes received, a chunk of 100 passes and one of 101 is refused.
  received_ += chunk.size();
  if (received_ > size_) {
    return refuse("the package is longer than the signed size of " + std::to_string(size_) +
                  " bytes");
  }
  hasher_.update(chunk);
  return true;
}

std::expected<void, error::Verify> PackageCheck::finish() {
  // An earlier refusal comes first since it names the actual cause; a stopped download would
  // otherwise be reported as too short. Past this point the count cannot exceed the signed size.
  if (refusal_) return std::unexpected(*refusal_);
  if (received_ != size_) {
    return refused("the package is " + std::to_string(received_) +
                   " bytes, shorter than the signed size of " + std::to_string(size_) + " bytes");
  }
  if (!sign::verify_hash(key_, signature_, hasher_.finish())) {
    return refused("the package does not match its signature");
  }
  return {};
}

// The arguments are taken by value because the coroutine suspends during the download, when
// references to a caller's temporaries could dangle.
asio::awaitable<std::expected<PackageCheck, Error>> fetch_check(sign::PublicKey key,
                                                                std::string url, std::string tag,
                                                                support::DateTime created_at,
                                                                bool mirrored) {
  const std::string where = signature_url(url);
  std::optional<Error> refusal;
  const auto too_large = [&] {
    refusal = Error(error::Verify{"the signature at " + where + " is larger than " +
                                  std::to_string(kLargestSignature) + " bytes"});
    return false;
  };
  std::uint64_t received = 0;
  http::DownloadWatch watch;
  watch.head = [&](long status, std::optional<std::uint64_t> declared) {
    if (status != 200) {
      // With mirrors, a status that another server might not give is reported as an HTTP answer
      // instead of a failed verification.
      refusal = mirrored && http::may_pass_elsewhere(status)
                    ? Error(http::answered_with(where, status))
                    : Error(error::Verify{"no signature at " + where + " (HTTP status " +
                                          std::to_string(status) + ")"});
      return false;
    }
    // too_large() runs only past the limit, recording the reason and returning false. Without a
    // declared length, the count in chunk enforces the same limit.
    return !(declared && *declared > kLargestSignature) || too_large();
  };
  watch.chunk = [&](std::span<const std::uint8_t> chunk) {
    received += chunk.size();
    return received <= kLargestSignature || too_large();
  };
  watch.restart = [&] { received = 0; };
  // Small enough to fetch whole on every try: a signature is never pieced together.
  http::MemorySink body(kLargestSignature, /*resumable=*/false);
  auto fetched = co_await http::download(where, body, std::move(watch));
  // Looked at before the download's own result, because a callback that stopped the download left
  // the precise reason here.
  if (refusal) co_return std::unexpected(Error(std::move(*refusal)));
  if (!fetched) co_return std::unexpected(Error(std::move(fetched.error())));
  const std::string_view text(reinterpret_cast<const char*>(body.bytes().data()),
                              body.bytes().size());
  auto check = PackageCheck::begin(key, url, text, tag, created_at);
  if (!check) co_return std::unexpected(Error(std::move(check.error())));
  co_return std::move(*check);
}

}  // namespace velmora::logic
