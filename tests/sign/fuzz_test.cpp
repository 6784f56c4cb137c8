// Seeded random mutations of valid signature files and release comments: the readers must never
// crash, a signature that still verifies must be the one that was signed, and a comment that
// still reads must write back to the same text. Deterministic: a fixed seed and count.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sign/minisign.h"
#include "sign/release_comment.h"

namespace velmora::logic::sign {
namespace {

constexpr std::uint32_t kSeed = 20240521;
constexpr int kMutations = 20000;

// Pieces that steer mutations towards the readers' decisions.
const std::vector<std::string> kTokens = {
    "untrusted comment: ",
    "trusted comment: ",
    "\n",
    "\r\n",
    "\r",
    "=",
    "==",
    "+",
    "/",
    "A",
    "RU",
    "RW",
    " ",
    "velmora",
    " tag=",
    " created_at=",
    " platform=",
    " size=",
    "linux",
    "windows",
    "0",
    "18446744073709551616",
    "Z",
    "+02:00",
    "T",
    std::string(1, '\0'),
    "\xFF",
};

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string mutate(std::string text) {
    for (int steps = 1 + static_cast<int>(below(3)); steps > 0; --steps) {
      const std::size_t at = below(text.size() + 1);
      switch (below(5)) {
        case 0:
          if (!text.empty()) text[below(text.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          text.insert(at, kTokens[below(kTokens.size())]);
          break;
        case 2:
          text.erase(at, below(12) + 1);
          break;
        case 3:
          text.insert(below(text.size() + 1), text.substr(at, below(30)));
          break;
        default:
          text.resize(at);
      }
    }
    return text;
  }

 private:
  std::mt19937 rng_;
};

TEST(SignatureFuzz, MutatedSignaturesNeverVerifyAsSomethingElse) {
  const SecretKey secret = SecretKey::generate();
  const PublicKey pub = secret.public_key();
  Hasher hasher;
  const Hash hash = hasher.finish();
  const std::vector<Signature> seeds = {
      sign(secret, hash, "velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=42",
           "signature from a test key"),
      sign(secret, hash, "", ""),
      sign(secret, hash, "timestamp:1700000000\tfile:x.zip\thashed", "x"),
  };

  Mutator mutator(kSeed);
  int parsed = 0;
  int verified = 0;
  for (int i = 0; i < kMutations; ++i) {
    const Signature& seed = seeds[mutator.below(seeds.size())];
    const std::string text = mutator.mutate(seed.file_text());
    auto read = Signature::parse(text);
    if (!read) {
      EXPECT_FALSE(read.error().empty());
      continue;
    }
    ++parsed;
    verified += verify_comment(pub, *read) && verify_hash(pub, *read, hash) ? 1 : 0;
    auto again = Signature::parse(read->file_text());
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->trusted_comment, read->trusted_comment);
    EXPECT_EQ(again->signature, read->signature);
    if (verify_comment(pub, *read)) {
      EXPECT_EQ(read->trusted_comment, seed.trusted_comment) << text;
      EXPECT_EQ(read->global_signature, seed.global_signature) << text;
    }
    if (verify_hash(pub, *read, hash)) {
      EXPECT_EQ(read->signature, seed.signature) << text;
    }
  }
  // A reader that refused everything, or a check that refused everything, would pass the checks
  // above: enough mutations must still parse, and some (changes to the untrusted comment) verify.
  EXPECT_GE(parsed, kMutations / 20);
  EXPECT_GE(verified, kMutations / 200);
}

TEST(ReleaseCommentFuzz, MutatedCommentsReadBackExactly) {
  const std::vector<std::string> seeds = {
      "velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=42",
      "velmora tag=release-2024.05+b7 created_at=2024-05-06T07:08:09.123456789-05:30 "
      "platform=windows size=18446744073709551615",
  };
  Mutator mutator(kSeed + 1);
  int parsed = 0;
  for (int i = 0; i < kMutations; ++i) {
    const std::string text = mutator.mutate(seeds[mutator.below(seeds.size())]);
    auto read = ReleaseComment::parse(text);
    if (!read) continue;
    ++parsed;
    EXPECT_EQ(read->text(), text);
    EXPECT_TRUE(valid_tag(read->tag)) << text;
    EXPECT_TRUE(read->platform == "linux" || read->platform == "windows") << text;
  }
  EXPECT_GE(parsed, kMutations / 40);
}

}  // namespace
}  // namespace velmora::logic::sign
