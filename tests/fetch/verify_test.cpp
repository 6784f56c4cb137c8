// A package checked against its signature while it streams in: the size bound is enforced per
// chunk, at the first byte too many, and the hash covers exactly the bytes received.

#include "fetch/verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::logic {
namespace {

const std::string kUrl = "http://127.0.0.1:1/packages/2.0/velmora-linux.zip";
// Has to be the same instant as the created_at that signature_text() signs, or begin() refuses
// every Release.
const support::DateTime kCreated = *support::DateTime::parse_rfc3339("2026-12-01T10:00:00Z");

// A package of 10000 equal bytes and a key generated for each object. The methods are const and
// use the same key, so one Release can be signed and checked many times over.
struct Release {
  sign::SecretKey key = sign::SecretKey::generate();
  std::vector<std::uint8_t> package = std::vector<std::uint8_t>(10000, 7);

  // Hashes the whole package and signs that hash together with a comment that carries the tag,
  // time, platform and size. The size is taken from the package, so the bound that the checks
  // enforce is 10000.
  std::string signature_text() const {
    sign::Hasher hasher;
    hasher.update(package);
    const sign::ReleaseComment comment{.tag = "2.0",
                                       .created_at = "2026-12-01T10:00:00Z",
                                       .platform = std::string(sign::this_platform()),
                                       .size = package.size()};
    return sign::sign(key, hasher.finish(), comment.text(), "test").file_text();
  }

  // Returns a check ready for head(), add() and finish(). It throws because GoogleTest's ASSERT
  // macros work only in functions that return void.
  PackageCheck begin() const {
    auto check = PackageCheck::begin(key.public_key(), kUrl, signature_text(), "2.0", kCreated);
    if (!check) throw std::runtime_error(check.error().reason);
    return std::move(*check);
  }
};

// The signature vouches for one release: the tag, the creation time (the same instant, whatever
// its spelling) and the platform that the version list and this program name.
TEST(PackageCheck, TheSignatureMustNameThisRelease) {
  // signed_as goes into the signature; tag and created_at are what the caller expects of the
  // release. A case is refused when the two sides disagree.
  struct Case {
    const char* name;
    sign::ReleaseComment signed_as;
    std::string tag;
    std::string created_at;
    std::string reason;  // empty: accepted
  };
  const std::string here(sign::this_platform());
  // Must differ from the platform the test runs on, whichever that is, or the last case would be
  // accepted.
  const std::string other = here == "linux" ? "windows" : "linux";
  const auto release = [&](std::string tag, std::string created_at, std::string platform) {
    return sign::ReleaseComment{.tag = std::move(tag),
                                .created_at = std::move(created_at),
                                .platform = std::move(platform),
                                .size = 10};
  };
  // 11:00 at +01:00 is 10:00 UTC, so the second case is accepted though the two texts differ. One
  // second more, as in the fourth, is another release.
  const std::vector<Case> cases = {
      {"the same release", release("2.0", "2026-12-01T10:00:00Z", here), "2.0",
       "2026-12-01T10:00:00Z", ""},
      {"the same instant in another zone", release("2.0", "2026-12-01T11:00:00+01:00", here), "2.0",
       "2026-12-01T10:00:00Z", ""},
      {"another tag", release("1.0", "2026-12-01T10:00:00Z", here), "2.0", "2026-12-01T10:00:00Z",
       "the signature is for tag \"1.0\", not \"2.0\""},
      {"another time", release("2.0", "2026-12-01T10:00:01Z", here), "2.0", "2026-12-01T10:00:00Z",
       "the signature is for a release created at 2026-12-01T10:00:01Z"},
      {"another platform", release("2.0", "2026-12-01T10:00:00Z", other), "2.0",
       "2026-12-01T10:00:00Z", "the signature is for platform " + other + ", not " + here},
  };
  const sign::SecretKey key = sign::SecretKey::generate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is hashed: begin() decides on the signature's comment before any package byte
    // arrives, so the hash and the size of 10 play no part.
    sign::Hasher hasher;
    const std::string text =
        sign::sign(key, hasher.finish(), c.signed_as.text(), "test").file_text();
    auto check = PackageCheck::begin(key.public_key(), kUrl, text, c.tag,
                                     *support::DateTime::parse_rfc3339(c.created_at));
    if (c.reason.empty()) {
      EXPECT_TRUE(check.has_value()) << check.error().reason;
    } else {
      ASSERT_FALSE(check.has_value());
      // rfind at position 0 matches only a prefix, so the reason may go on after the expected
      // text.
      EXPECT_EQ(check.error().reason.rfind(c.reason, 0), 0u) << check.error().reason;
    }
  }
}

// Feeds `bytes` in chunks of `size`; the first refusal, if a chunk was refused.
std::expected<void, error::Verify> feed(PackageCheck& check, std::span<const std::uint8_t> bytes,
                                        std::size_t size) {
  // The last chunk is whatever remains: 10000 bytes in chunks of 4096 come as 4096, 4096 and 1808.
  // `size` must not be 0, or the loop would not advance.
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    auto added = check.add(bytes.subspan(at, std::min(size, bytes.size() - at)));
    if (!added) return added;
  }
  return {};
}

TEST(PackageCheck, SignedPackageInAnyChunkingPasses) {
  const Release release;
  // These sizes give 10000, 3, 2 and 1 chunks; 9999 leaves a last chunk of a single byte.
  for (std::size_t size : {1u, 4096u, 9999u, 10000u}) {
    // A check counts and hashes what it receives, so each chunking needs a new one.
    PackageCheck check = release.begin();
    EXPECT_TRUE(check.head(200, std::nullopt));
    EXPECT_TRUE(feed(check, release.package, size));
    EXPECT_TRUE(check.finish()) << size;
  }
}

// One answer of a server and where it is refused: at the head, at a chunk or, with both flags
// true, only at the finish. chunks_ok is not read when head_ok is false.
struct StreamCase {
  const char* name;
  long status;
  std::optional<std::uint64_t> declared;
  std::vector<std::uint8_t> body;
  bool head_ok;
  bool chunks_ok;
  std::string reason;
};

TEST(PackageCheck, RefusesAtTheFirstSignOfAnotherPackage) {
  const Release release;
  std::vector<std::uint8_t> changed = release.package;
  // Flips one bit and keeps the length, so only the hash can tell, and that is compared at the
  // finish.
  changed[5000] ^= 1;
  std::vector<std::uint8_t> longer = release.package;
  longer.push_back(7);
  const std::vector<std::uint8_t> shorter(release.package.begin(), release.package.end() - 1);
  // The undeclared extra byte shows in the third chunk: 8192 bytes are in, and 1809 more make
  // 10001. The short body breaks no bound while it streams, so its 9999 bytes are refused at the
  // finish.
  const std::vector<StreamCase> cases = {
      {"changed byte", 200, 10000, changed, true, true, "the package does not match its signature"},
      {"one byte more, undeclared", 200, std::nullopt, longer, true, false,
       "the package is longer than the signed size of 10000 bytes"},
      {"declared longer", 200, 10001, longer, false, false,
       "the package declares 10001 bytes, more than the signed size of 10000 bytes"},
      {"shorter", 200, std::nullopt, shorter, true, true,
       "the package is 9999 bytes, shorter than the signed size of 10000 bytes"},
      {"error page", 404, 10000, release.package, false, true,
       "the package at " + kUrl + " was answered with HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageCheck check = release.begin();
    // A refusal comes back from the call that made it, and stands at the finish.
    auto head = check.head(c.status, c.declared);
    EXPECT_EQ(head.has_value(), c.head_ok);
    if (!head) {
      EXPECT_EQ(head.error().reason, c.reason);
    }
    // A refused head ends the stream, so the body is not fed; finish() below must still give the
    // head's reason.
    if (c.head_ok) {
      auto fed = feed(check, c.body, 4096);
      EXPECT_EQ(fed.has_value(), c.chunks_ok);
      if (!fed) {
        EXPECT_EQ(fed.error().reason, c.reason);
      }
    }
    auto done = check.finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().reason, c.reason);
    // As a general Error the reason gets a heading line and is otherwise unchanged.
    EXPECT_EQ(Error(done.error()).message(), "Failed to verify update:\n" + c.reason);
  }
}

// Of several trusted keys, the one that the signature names checks the package too; a signature
// by none of them names the keys that are trusted.
TEST(PackageCheck, OfSeveralKeysTheSignersChecksThePackage) {
  const Release release;
  // The signer stands between two other keys, so taking simply the first or the last key would
  // fail.
  const std::vector<sign::PublicKey> keys = {sign::SecretKey::generate().public_key(),
                                             release.key.public_key(),
                                             sign::SecretKey::generate().public_key()};
  auto check = PackageCheck::begin(keys, kUrl, release.signature_text(), "2.0", kCreated);
  ASSERT_TRUE(check) << check.error().reason;
  // head() is left out here: chunks and finish() work without it.
  EXPECT_TRUE(feed(*check, release.package, 4096));
  EXPECT_TRUE(check->finish());
  check = PackageCheck::begin(keys, kUrl, release.signature_text(), "2.0", kCreated);
  std::vector<std::uint8_t> changed = release.package;
  changed[0] ^= 1;
  // The length is right, so every chunk passes and only finish() refuses.
  EXPECT_TRUE(feed(*check, changed, 4096));
  EXPECT_FALSE(check->finish());

  // Without the signer's key begin() itself refuses, and its message lists the trusted IDs in the
  // order given.
  const std::vector<sign::PublicKey> others = {keys[0], keys[2]};
  const std::string signer = sign::key_id_text(release.key.id);
  check = PackageCheck::begin(others, kUrl, release.signature_text(), "2.0", kCreated);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().reason, "the signature was made by a key that is not trusted (key ID " +
                                      signer + "; the trusted keys' IDs are " +
                                      sign::key_id_text(keys[0].id) + ", " +
                                      sign::key_id_text(keys[2].id) + ")");
  // An empty list of keys refuses too, with its own wording in place of the IDs.
  check = PackageCheck::begin(std::span<const sign::PublicKey>(), kUrl, release.signature_text(),
                              "2.0", kCreated);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().reason, "the signature was made by a key that is not trusted (key ID " +
                                      signer + "; no key is trusted)");
}

TEST(ReleaseKey, EmptyMeansNoneAndAKeyIsRead) {
  const sign::PublicKey key = sign::SecretKey::generate().public_key();
  const auto read = release_key_from(key.encoded());
  ASSERT_TRUE(read);
  // Compares the key bytes after a round trip through encoded().
  EXPECT_EQ(read->key, key.key);
  EXPECT_FALSE(release_key_from(""));
}

}  // namespace
}  // namespace velmora::logic
