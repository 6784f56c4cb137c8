// Whether a fetched key list is taken: the root key's, not expired at the time of the run (the
// instant of expiry is too late), and not older than the list kept; and the kept list's file.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "feed/key_list.h"

namespace velmora::logic {
namespace {

using namespace std::chrono_literals;

// Key lists are built and signed in memory with freshly generated keys, then handed straight to
// the checks, so this URL is only text that reappears in the refusal reasons. make_list puts the
// serial and expiry in the signature's comment, and the first test varies the kept serial, clock
// or signature around one such list. The second test joins signature and text into the kept file's
// form, reads it back, then spoils it.
const std::string kListUrl = "http://127.0.0.1:1/packages/keys";

struct SignedList {
  std::string signature;
  std::string text;
};

// The text returned must be the very bytes that were hashed, or the signature would not match it.
// "test" becomes the untrusted comment, which the kept file's test looks for.
SignedList make_list(const sign::SecretKey& signer, std::uint64_t serial, std::string expires,
                     const std::vector<sign::PublicKey>& keys) {
  const std::string text = sign::key_list_text(keys);
  sign::Hasher hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  const sign::KeyListComment comment{.serial = serial, .expires = std::move(expires)};
  return {sign::sign(signer, hasher.finish(), comment.text(), "test").file_text(), text};
}

// Gives whole seconds only, so a case that needs a fraction adds it itself. The parse result is
// used unchecked: pass only valid RFC 3339 literals.
std::chrono::system_clock::time_point at(const char* rfc3339) {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(support::DateTime::parse_rfc3339(rfc3339)->instant().seconds));
}

TEST(AcceptKeyList, TheRootsUnexpiredListNotOlderThanTheKeptOne) {
  const sign::SecretKey root = sign::SecretKey::generate();
  // Serves twice: as the one key listed, and as the wrong signer in a later case.
  const sign::SecretKey other = sign::SecretKey::generate();
  const std::vector<sign::PublicKey> keys = {other.public_key()};
  // Midnight at +01:00 is 23:00:00Z on the day before, so `before` is one second ahead of expiry.
  const SignedList list = make_list(root, 5, "2027-01-01T00:00:00+01:00", keys);
  const auto before = at("2026-12-31T22:59:59Z");

  struct AcceptCase {
    const char* name;
    SignedList list;
    std::optional<std::uint64_t> kept;
    std::chrono::system_clock::time_point now;
    std::string reason;  // empty: accepted
  };
  // Expiry is tested to the millisecond: 22:59:59.999Z passes and 23:00:00.000Z does not. Kept
  // serials 4, 5 and 6 surround the list's 5, and only 6 refuses it.
  const std::vector<AcceptCase> cases = {
      {"nothing kept", list, std::nullopt, before, ""},
      {"the same serial kept", list, 5, before, ""},
      {"an older one kept", list, 4, before, ""},
      {"a second before expiry", list, std::nullopt, at("2026-12-31T22:59:59Z") + 999ms, ""},
      {"at the instant of expiry", list, std::nullopt, at("2026-12-31T23:00:00Z"),
       "the key list at " + kListUrl +
           " expired at 2027-01-01T00:00:00+01:00 (this computer's clock says "
           "2026-12-31T23:00:00.000Z)"},
      {"a newer one kept", list, 6, before,
       "the key list at " + kListUrl +
           " has serial 5, older than serial 6 that this install has accepted before"},
      {"by another key", make_list(other, 5, "2027-01-01T00:00:00Z", keys), std::nullopt, before,
       "the key list at " + kListUrl + " was signed by another key than the root key (key ID " +
           sign::key_id_text(other.id) + "; the root key's ID is " + sign::key_id_text(root.id) +
           ")"},
      {"not a signature", SignedList{"", list.text}, std::nullopt, before,
       "the key list signature at " + kListUrl +
           ".minisig is not a minisign signature: it has 0 lines instead of 4"},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted =
        accept_key_list(root.public_key(), kListUrl, c.list.signature, c.list.text, c.kept, c.now);
    if (c.reason.empty()) {
      ASSERT_TRUE(accepted) << accepted.error().reason;
      EXPECT_EQ(accepted->serial, 5u);
      ASSERT_EQ(accepted->keys.size(), 1u);
      // The key comes from the list's text; the root key signs the list but is not in it.
      EXPECT_EQ(accepted->keys[0].key, other.public_key().key);
    } else {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error().reason, c.reason);
    }
  }
}

// The kept file reads back as the list it holds, also when that list has expired since; a file
// that is damaged, cut or another root key's is not taken.
TEST(KeptKeyList, ReadsBackOnlyWholeAndTheRoots) {
  const sign::SecretKey root = sign::SecretKey::generate();
  const std::vector<sign::PublicKey> keys = {sign::SecretKey::generate().public_key(),
                                             sign::SecretKey::generate().public_key()};
  // Long expired, which must not matter here: read_kept_key_list is given no time to compare with.
  const SignedList list = make_list(root, 9, "2020-01-01T00:00:00Z", keys);
  const std::string kept = kept_key_list_text(*sign::Signature::parse(list.signature), list.text);
  EXPECT_TRUE(kept.starts_with("velmora key list 1\nuntrusted comment: test\n")) << kept;
  EXPECT_TRUE(kept.ends_with(list.text));
  auto read = read_kept_key_list(root.public_key(), kept);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->serial, 9u);
  EXPECT_EQ(read->keys.size(), 2u);

  std::string flipped = kept;
  // Changes one bit near the end of the list's text and leaves the length as it was.
  flipped[kept.size() - 10] ^= 1;
  // The first line is 19 bytes with its newline, so substr(19) swaps that line alone. The
  // untrusted comment ends at byte 43, so a cut at 60 falls inside the line after it.
  const std::vector<std::string> damaged = {"", kept.substr(0, kept.size() - 1), kept.substr(0, 60),
                                            "velmora key list 2\n" + kept.substr(19), flipped};
  for (const std::string& text : damaged) {
    EXPECT_FALSE(read_kept_key_list(root.public_key(), text)) << text;
  }
  // The file is intact here, so the key alone is the ground for refusal.
  EXPECT_FALSE(read_kept_key_list(sign::SecretKey::generate().public_key(), kept));
}

}  // namespace
}  // namespace velmora::logic
