// The key list and its comment: the grammar of both, the root key's signature over the list, and
// a list that Debian's minisign signed.

#include "sign/signed_key_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/grammar.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora::logic::sign {
namespace {

// Signs the text of a key list with a root key and checks that verify_key_list gives back the
// serial, the expiry and the keys, or the exact reason for a refusal. The list travels as plain
// text, one encoded key a line, while serial and expiry sit in the signature's trusted comment.
// Verification therefore needs three things together: the root public key, the signature and the
// very bytes that were signed. This helper hashes the text in one update and signs the hash; the
// last test has minisign do the same through files.
Signature sign_list(const SecretKey& key, std::string_view text, std::string comment) {
  Hasher hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return sign(key, hasher.finish(), std::move(comment), "test");
}

TEST(KeyListComment, Grammar) {
  // The serial covers the full unsigned 64-bit range, 0 included, and the expiry needs a time and
  // an offset, not just a date. A release comment is refused here, so a signature made for a
  // package cannot double as one for a key list.
  expect_grammar<KeyListComment>({
      {"velmora-keys serial=1 expires=2027-01-01T00:00:00Z", true},
      {"velmora-keys serial=0 expires=2027-01-01T00:00:00.25+02:00", true},
      {"velmora-keys serial=18446744073709551615 expires=2027-01-01T00:00:00Z", true},
      {"velmora-keys serial=18446744073709551616 expires=2027-01-01T00:00:00Z", false},
      {"velmora-keys serial=01 expires=2027-01-01T00:00:00Z", false},
      {"velmora-keys serial=-1 expires=2027-01-01T00:00:00Z", false},
      {"velmora-keys serial= expires=2027-01-01T00:00:00Z", false},
      {"velmora-keys serial=1 expires=2027-01-01", false},
      {"velmora-keys serial=1 expires=2027-01-01t00:00:00Z", false},
      {"velmora-keys serial=1 expires=2027-01-01T00:00:00z", false},
      {"velmora-keys serial=1  expires=2027-01-01T00:00:00Z", false},
      {"velmora-keys serial=1 expires=2027-01-01T00:00:00Z ", false},
      {"velmora-keys expires=2027-01-01T00:00:00Z serial=1", false},
      {"velmora-keys serial=1", false},
      {"velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=0", false},
      {"", false},
  });
}

TEST(KeyList, OneKeyALineEachEndedByALineFeed) {
  const PublicKey a = SecretKey::generate().public_key();
  const PublicKey b = SecretKey::generate().public_key();
  const std::vector<PublicKey> both = {a, b};
  const std::string text = key_list_text(both);
  // The last key has its line feed too, so the text is a plain run of complete lines.
  EXPECT_EQ(text, a.encoded() + "\n" + b.encoded() + "\n");
  auto read = parse_key_list(text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].key, b.key);
  // An empty text is a valid list, not an error; callers that need at least one key have to check
  // for that themselves.
  EXPECT_TRUE(parse_key_list("").has_value());

  struct ListTextCase {
    std::string text;
    std::string reason;
  };
  // Lines are counted from 1. The reader is stricter than the one for signature files, which takes
  // Windows line ends: here a carriage return counts as extra text after the key. A spare line
  // feed at the end is an empty second line, and a whole key file fails at its comment line. The
  // same key twice is refused by its ID.
  const std::vector<ListTextCase> refused = {
      {a.encoded(), "line 1 does not end with a line feed"},
      {a.encoded() + "\r\n", "line 1: it holds more than the key"},
      {a.encoded() + " \n", "line 1: it holds more than the key"},
      {a.encoded() + "\n\n", "line 2: the public key is empty"},
      {a.file_text(), "line 1: it holds more than the key"},
      {a.encoded() + "\n" + a.encoded() + "\n", "line 2 names key " + key_id_text(a.id) + " again"},
  };
  for (const auto& c : refused) {
    auto parsed = parse_key_list(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.reason) << c.text;
  }
}

TEST(KeyList, OnlyTheRootKeysSignatureOverTheWholeListVerifies) {
  const SecretKey root = SecretKey::generate();
  const SecretKey other = SecretKey::generate();
  // The listed key is not the root key: the root only vouches for the list and need not appear in
  // it.
  const std::vector<PublicKey> keys = {other.public_key()};
  const std::string text = key_list_text(keys);
  const std::string comment = "velmora-keys serial=7 expires=2027-01-01T00:00:00+01:00";

  auto list = verify_key_list(root.public_key(), sign_list(root, text, comment), text);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->serial, 7u);
  // Midnight at +01:00 is 23:00 UTC on the day before, so the comparison is between instants and
  // not between the written texts.
  EXPECT_EQ(list->expires, *support::DateTime::parse_rfc3339("2026-12-31T23:00:00Z"));
  ASSERT_EQ(list->keys.size(), 1u);
  EXPECT_EQ(list->keys[0].key, other.public_key().key);

  // Signed with serial 7, then changed to 8 without signing again. The comment stays well formed,
  // so only the signature can give the change away.
  Signature edited = sign_list(root, text, comment);
  edited.trusted_comment = "velmora-keys serial=8 expires=2027-01-01T00:00:00+01:00";
  struct SignedListCase {
    Signature signature;
    std::string text;
    std::string reason;
  };
  // In the first three cases the signature does not fit: another key made it, a key was added to
  // the list afterwards, or the comment was edited. The last two carry genuine root signatures and
  // must still be refused, because what was signed is a release comment or is no key list. A good
  // signature alone does not make a list valid.
  const std::vector<SignedListCase> cases = {
      {sign_list(other, text, comment), text,
       "was signed by another key than the root key (key ID " + key_id_text(other.id) +
           "; the root key's ID is " + key_id_text(root.id) + ")"},
      {sign_list(root, text, comment), text + root.public_key().encoded() + "\n",
       "does not match its signature"},
      {edited, text, "does not match its signature"},
      {sign_list(root, text, "velmora tag=1 created_at=2024-01-01T00:00:00Z platform=linux size=1"),
       text,
       "has the trusted comment \"velmora tag=1 created_at=2024-01-01T00:00:00Z platform=linux "
       "size=1\", which does not describe a key list: it is not \"velmora-keys\""},
      {sign_list(root, "not a key\n", comment), "not a key\n",
       "is not a list of public keys: line 1: it holds more than the key"},
  };
  for (const auto& c : cases) {
    auto refused = verify_key_list(root.public_key(), c.signature, c.text);
    ASSERT_FALSE(refused) << c.reason;
    // Compares the whole message, unlike the signature file tests, so any change of wording in
    // verify_key_list or in the parsers it quotes has to be made here too.
    EXPECT_EQ(refused.error(), c.reason);
  }
}

// The studio may sign its list with minisign itself.
TEST(KeyList, AListSignedByMinisignVerifies) {
  test_support::TempDir dir;
  const auto pub_path = dir.path() / "root.pub";
  const auto sec_path = dir.path() / "root.sec";
  // The key has no password (-W) because the signing run below cannot enter one. The status is
  // asserted at once, since everything after it reads the files made here.
  auto r = test_support::run(
      {"/usr/bin/minisign", "-G", "-W", "-p", pub_path.string(), "-s", sec_path.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<PublicKey> keys = {SecretKey::generate().public_key()};
  test_support::write_bytes(dir.path() / "keys", key_list_text(keys));
  // The trusted comment given with -t has to follow the KeyListComment grammar exactly, as
  // minisign signs any text it gets. The signature lands beside the list as keys.minisig.
  r = test_support::run({"/usr/bin/minisign", "-S", "-s", sec_path.string(), "-m",
                         (dir.path() / "keys").string(), "-t",
                         "velmora-keys serial=3 expires=2030-06-01T12:00:00Z"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto signature = Signature::parse(test_support::read_bytes(dir.path() / "keys.minisig"));
  ASSERT_TRUE(signature) << signature.error();
  // The list is read back from disk so that the bytes checked are the ones minisign signed.
  auto list = verify_key_list(*PublicKey::parse(test_support::read_bytes(pub_path)), *signature,
                              test_support::read_bytes(dir.path() / "keys"));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->serial, 3u);
  EXPECT_EQ(list->keys.size(), 1u);
}

}  // namespace
}  // namespace velmora::logic::sign
