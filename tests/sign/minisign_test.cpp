// Keys, signatures and release comments against their own reader and against Debian's minisign
// in both directions.

#include "sign/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sign/release_comment.h"
#include "test_support/files.h"
#include "test_support/grammar.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace velmora::logic::sign {
namespace {

using test_support::read_bytes;
using test_support::run;
using test_support::write_bytes;

// Signs hashes with freshly generated keys, turns keys and signatures into text and reads them
// back through the parsers. A signature is checked by two separate calls: verify_comment for the
// trusted comment and verify_hash for the package hash, so a test that wants both has to make
// both. Two tests also exchange files with the minisign program through a temporary directory;
// they run it by this absolute path and fail where it is not installed. The refusal tests start
// from good text, damage one thing and expect the error to name it.
constexpr const char* kMinisign = "/usr/bin/minisign";

// The 13 bytes of "package bytes" go in as pieces of 7 and 6, since substr stops at the end of the
// view. Empty input skips the loop, so finish() then hashes no bytes at all. The pieces must not
// affect the result: callers compare it with hashes minisign made of whole files.
Hash hash_of(std::string_view bytes) {
  Hasher hasher;
  // In uneven pieces, as a download delivers them.
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    auto piece = bytes.substr(at, 7);
    hasher.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
  }
  return hasher.finish();
}

// Keys are random on every run, so the fields are compared with those of the key just made, not
// with fixed values. The ASSERT lines come before the first use of each parsed value, because a
// failed parse has no value to look into.
TEST(Minisign, KeysAndSignaturesRoundTrip) {
  const SecretKey secret = SecretKey::generate();
  auto secret_back = SecretKey::parse(secret.file_text());
  ASSERT_TRUE(secret_back) << secret_back.error();
  EXPECT_EQ(secret_back->id, secret.id);
  EXPECT_EQ(secret_back->key, secret.key);

  const PublicKey pub = secret.public_key();
  // PublicKey::parse has to take both spellings: the bare encoded key, which key lists use line by
  // line, and the text of a whole key file.
  for (const std::string& form : {pub.encoded(), pub.file_text()}) {
    auto back = PublicKey::parse(form);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->id, pub.id);
    EXPECT_EQ(back->key, pub.key);
  }

  const Hash hash = hash_of("package bytes");
  const Signature signature = sign(secret, hash, "velmora tag=1.0", "from a test");
  auto read = Signature::parse(signature.file_text());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->trusted_comment, "velmora tag=1.0");
  EXPECT_EQ(read->untrusted_comment, "from a test");
  EXPECT_TRUE(verify_comment(pub, *read));
  EXPECT_TRUE(verify_hash(pub, *read, hash));
  EXPECT_FALSE(verify_hash(pub, *read, hash_of("package bytez")));

  // Works on a copy so that *read stays intact for the other-key checks below. Only the comment
  // text changes while both signatures stay, so verify_comment must notice a single changed digit.
  Signature changed_comment = *read;
  changed_comment.trusted_comment = "velmora tag=1.1";
  EXPECT_FALSE(verify_comment(pub, changed_comment));

  const PublicKey other = SecretKey::generate().public_key();
  EXPECT_FALSE(verify_comment(other, *read));
  EXPECT_FALSE(verify_hash(other, *read, hash));
}

TEST(Minisign, HashIsBlake2b512) {
  // BLAKE2b-512 of the empty input (RFC 7693 test vectors give "abc"; this is the empty one).
  const Hash hash = hash_of("");
  // BLAKE2b mixes the digest length into its starting state, so a shorter variant would differ
  // from the first byte on and not merely be cut off. Index 63 is the last byte of a 64-byte
  // digest.
  EXPECT_EQ(hash[0], 0x78);
  EXPECT_EQ(hash[1], 0x6a);
  EXPECT_EQ(hash[63], 0xce);
}

TEST(Minisign, OurSignatureVerifiesWithMinisign) {
  test_support::TempDir dir;
  const SecretKey secret = SecretKey::generate();
  const std::string package = "PK\x03\x04 not really a zip, but bytes all the same";
  write_bytes(dir.path() / "p.zip", package);
  // The name matters: without -x, minisign -V looks for the signature at the package path plus
  // ".minisig".
  write_bytes(dir.path() / "p.zip.minisig", sign(secret, hash_of(package),
                                                 "velmora tag=1.0 created_at=2024-01-01T00:00:00Z "
                                                 "platform=linux size=47",
                                                 "made here")
                                                .file_text());
  write_bytes(dir.path() / "key.pub", secret.public_key().file_text());

  auto r = run({kMinisign, "-V", "-p", (dir.path() / "key.pub").string(), "-m",
                (dir.path() / "p.zip").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // On success minisign prints the trusted comment, so this shows that it read ours as well as
  // accepting the signature.
  EXPECT_NE(r.out.find("velmora tag=1.0 created_at"), std::string::npos) << r.out;

  // One byte changed: minisign refuses it as well.
  write_bytes(dir.path() / "p.zip", package + "!");
  // The signature file is still the one written above, while the package on disk has gained a "!"
  // at its end.
  r = run({kMinisign, "-V", "-p", (dir.path() / "key.pub").string(), "-m",
           (dir.path() / "p.zip").string()});
  EXPECT_NE(r.status, 0);

  // minisign signs with our secret key file too.
  write_bytes(dir.path() / "key.sec", secret.file_text());
  // Without -x this overwrites p.zip.minisig, so the read below gets minisign's signature and not
  // ours. No option asks for hashing either: the test counts on minisign hashing by default, as
  // Signature::parse refuses the unhashed algorithm.
  r = run({kMinisign, "-S", "-s", (dir.path() / "key.sec").string(), "-m",
           (dir.path() / "p.zip").string(), "-t", "signed by minisign"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto read = Signature::parse(read_bytes(dir.path() / "p.zip.minisig"));
  ASSERT_TRUE(read) << read.error();
  // The hash must include the "!", because the longer package was on disk when minisign signed it.
  EXPECT_TRUE(verify_hash(secret.public_key(), *read, hash_of(package + "!")));
}

TEST(Minisign, MinisignSignatureAndKeysAreRead) {
  test_support::TempDir dir;
  const auto pub_path = dir.path() / "key.pub";
  const auto sec_path = dir.path() / "key.sec";
  // -W makes a key without a password. It is needed twice: SecretKey::parse refuses a protected
  // key, and the signing run below gives no password.
  auto r = run({kMinisign, "-G", "-W", "-p", pub_path.string(), "-s", sec_path.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto pub = PublicKey::parse(read_bytes(pub_path));
  ASSERT_TRUE(pub) << pub.error();
  auto secret = SecretKey::parse(read_bytes(sec_path));
  ASSERT_TRUE(secret) << secret.error();
  // The public key derived from the secret file must equal the one in minisign's public file,
  // which shows that both parsers found the same key in two different layouts.
  EXPECT_EQ(secret->public_key().key, pub->key);
  EXPECT_EQ(secret->id, pub->id);

  // Large enough to span many hash blocks: hash_of makes 14286 updates, 14285 of 7 bytes and a
  // last one of 5. As 7 does not divide BLAKE2b's block of 128 bytes, pieces also straddle block
  // borders.
  const std::string package(100000, 'x');
  write_bytes(dir.path() / "p.zip", package);
  const std::string comment =
      "velmora tag=2.0 created_at=2024-05-06T07:08:09+02:00 platform=windows size=100000";
  r = run({kMinisign, "-S", "-s", sec_path.string(), "-m", (dir.path() / "p.zip").string(), "-t",
           comment});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto signature = Signature::parse(read_bytes(dir.path() / "p.zip.minisig"));
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_TRUE(verify_comment(*pub, *signature));
  EXPECT_TRUE(verify_hash(*pub, *signature, hash_of(package)));
  auto release = ReleaseComment::parse(signature->trusted_comment);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->tag, "2.0");
  EXPECT_EQ(release->platform, "windows");
  EXPECT_EQ(release->size, 100000u);
  // The text must come back unchanged, including "+02:00", so the parsed time has to keep its
  // offset and not turn into UTC.
  EXPECT_EQ(release->text(), comment);
}

TEST(Minisign, SecretKeysThatCannotBeUsedAreRefusedWithTheirReason) {
  const std::string text = SecretKey::generate().file_text();
  // Start of the second line, where the base64 begins after the comment line. Both damaged copies
  // below count their positions from here.
  const std::size_t line = text.find('\n') + 1;
  // Bytes 2 and 3 name the key derivation: "Sc" (scrypt) means a password protects the key.
  std::string encrypted = text;
  // Eight base64 characters stand for exactly six bytes, so replacing eight with eight leaves the
  // rest of the key aligned and unchanged.
  encrypted.replace(line, 8, "RWRTY0Iy");
  auto read = SecretKey::parse(encrypted);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("password"), std::string::npos) << read.error();

  // A character in the middle of the base64 line, inside the key bytes.
  std::string damaged = text;
  // The choice between 'A' and 'B' guarantees a real change whatever the random key held there.
  // The line stays valid base64 of the same length, so the refusal has to come from a check of the
  // decoded content.
  damaged[line + 150] = damaged[line + 150] == 'A' ? 'B' : 'A';
  read = SecretKey::parse(damaged);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("damaged"), std::string::npos) << read.error();
}

// The reason is looked for inside the error, so it may be just a part of it; the name only labels
// a failure.
struct BadSignature {
  const char* name;
  std::string text;
  const char* reason;
};

TEST(Minisign, MalformedSignatureFilesNameWhatIsWrong) {
  const std::string good =
      sign(SecretKey::generate(), hash_of("x"), "velmora", "comment").file_text();
  // Returns line n, counted from 0, without its line feed. Valid for 0 to 3 only: past the last
  // line feed, find gives npos, and adding 1 wraps the position round to the start of the text.
  const auto line = [&good](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return good.substr(at, good.find('\n', at) - at);
  };
  const std::string legacy_sig = [&] {
    std::string l = line(1);
    l[1] = 'W';  // "RU..." -> "RW...": the first two bytes read "Ed", the unhashed algorithm
    return l;
  }();
  // Each text breaks one rule and keeps the rest valid where it can, so that the expected reason
  // is the one reported. The short signature line, for example, loses 4 characters, which is 3
  // bytes: it is still base64, but of 71 bytes instead of 74. In "CR CR LF" the second carriage
  // return belongs to the line end and the first is the stray one.
  const std::vector<BadSignature> cases = {
      {"empty", "", "it has 0 lines instead of 4"},
      {"truncated", good.substr(0, good.size() / 2), "lines instead of 4"},
      {"html", "<html><body>Not Found</body></html>\n", "it has 1 lines instead of 4"},
      {"no untrusted", "x" + good, "first line is not an untrusted comment"},
      {"no trusted", line(0) + "\n" + line(1) + "\ncomment: x\n" + line(3) + "\n",
       "third line is not a trusted comment"},
      {"short sig line", line(0) + "\n" + line(1).substr(4) + "\n" + line(2) + "\n" + line(3),
       "signature line is not base64 of 74 bytes"},
      {"legacy algorithm", line(0) + "\n" + legacy_sig + "\n" + line(2) + "\n" + line(3),
       "not of a BLAKE2b-512 hash"},
      {"bad global", line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "AAAA",
       "trusted comment signature line is not base64 of 64 bytes"},
      {"CR CR LF", line(0) + "\n" + line(1) + "\n" + line(2) + "\r\r\n" + line(3) + "\n",
       "a line holds a carriage return that does not end it"},
      {"CR inside a comment", line(0) + "\r x\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n",
       "a line holds a carriage return that does not end it"},
  };
  for (const auto& c : cases) {
    auto read = Signature::parse(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << c.name << ": " << read.error();
  }
  // Windows line ends are read as well.
  std::string crlf;
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(Signature::parse(crlf));
}

TEST(ReleaseComment, Grammar) {
  // Each value has a single accepted spelling, which lets text() give back exactly what was
  // parsed. Sizes run from 0 to 18446744073709551615, the largest 64-bit value; one more is
  // refused and must not wrap to 0. A leading zero, a doubled or trailing space, a lower-case "t"
  // and swapped fields are refused too.
  expect_grammar<ReleaseComment>({
      {"velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=0", true},
      {"velmora tag=v1.2-rc.3+x created_at=2024-01-01T00:00:00.5-05:30 platform=windows "
       "size=18446744073709551615",
       true},
      {"velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=18446744073709551616",
       false},
      {"velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=01", false},
      {"velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=", false},
      {"velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=-1", false},
      {"velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=macos size=1", false},
      {"velmora tag= created_at=2024-01-01T00:00:00Z platform=linux size=1", false},
      {"velmora tag=1.0 created_at=2024-01-01t00:00:00Z platform=linux size=1", false},
      {"velmora tag=1.0 created_at=2024-13-01T00:00:00Z platform=linux size=1", false},
      {"velmora tag=1.0  created_at=2024-01-01T00:00:00Z platform=linux size=1", false},
      {"velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=1 ", false},
      {"velmora created_at=2024-01-01T00:00:00Z tag=1.0 platform=linux size=1", false},
      {"Velmora tag=1.0 created_at=2024-01-01T00:00:00Z platform=linux size=1", false},
      {"timestamp:1700000000\tfile:velmora-linux.zip\thashed", false},
      {"", false},
  });
}

}  // namespace
}  // namespace velmora::logic::sign
