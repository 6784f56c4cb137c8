/*
 * Writes and reads the one-line comment that names a release, and decides whether a signature
 * vouches for the release a caller expects. The check runs from the key ID to the comment's
 * signature, and only then parses the comment and compares its tag, creation time and platform
 * with the caller's. Parsing takes a single spelling of the number and keeps the date as written,
 * so a comment that parses is given back unchanged by text(). The size is not compared here but
 * handed out in the returned comment.
 */
#include "sign/release_comment.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "support/platform_word.h"

namespace velmora::logic::sign {

namespace {

constexpr std::string_view kWord = "velmora";
// The order is that of the fields in the text and also the index into `values` in parse(). text()
// spells the same keys out itself, so the two must change together.
constexpr std::array<std::string_view, 4> kKeys = {"tag=", "created_at=", "platform=", "size="};

// Empty fields are kept: "a  b" gives "a", "" and "b". A doubled, leading or trailing space thus
// changes the count, and parse() refuses the text.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t space = text.find(' ');
    fields.push_back(text.substr(0, space));
    // Must come before the step below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (space == std::string_view::npos) return fields;
    text.remove_prefix(space + 1);
  }
}

}  // namespace

bool valid_tag(std::string_view tag) {
  // Bytes from 0x80 up fail whether char is signed (negative, so below the space) or unsigned
  // (above 0x7f).
  return !tag.empty() && std::ranges::all_of(tag, [](char c) { return c > ' ' && c < 0x7f; });
}

std::string_view this_platform() {
  return support::kPlatformWord;
}

std::string ReleaseComment::text() const {
  return std::string(kWord) + " tag=" + tag + " created_at=" + created_at +
         " platform=" + platform + " size=" + std::to_string(size);
}

std::expected<ReleaseComment, std::string> ReleaseComment::parse(std::string_view text) {
  const auto fields = split_spaces(text);
  if (fields.size() != 1 + kKeys.size() || fields[0] != kWord) {
    return std::unexpected(std::string("it is not \"velmora\" and four fields"));
  }
  std::array<std::string_view, kKeys.size()> values;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!fields[i + 1].starts_with(kKeys[i])) {
      // Fields are counted from 1 and the leading word is the first, so i = 0 ("tag=") is reported
      // as field 2.
      return std::unexpected("field " + std::to_string(i + 2) + " is not " + std::string(kKeys[i]) +
                             "...");
    }
    values[i] = fields[i + 1].substr(kKeys[i].size());
  }
  ReleaseComment comment;
  if (!valid_tag(values[0])) return std::unexpected(std::string("its tag is not valid"));
  comment.tag = values[0];
  // The date parser also takes "t" and "z", which this format does not, so they are refused
  // beforehand.
  if (values[1].find_first_of("tz ") != std::string_view::npos ||
      !support::DateTime::parse_rfc3339(values[1])) {
    return std::unexpected(std::string("its created_at is not an RFC 3339 date-time"));
  }
  comment.created_at = values[1];
  if (values[2] != "linux" && values[2] != "windows") {
    return std::unexpected(std::string("its platform is neither linux nor windows"));
  }
  comment.platform = values[2];
  const std::string_view size = values[3];
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), comment.size);
  // from_chars stops at the first character that is not a digit, so "12k" is caught by `end` and a
  // value over 64 bits by `ec`. "0" passes, "007" does not.
  if (size.empty() || ec != std::errc{} || end != size.data() + size.size() ||
      (size.size() > 1 && size[0] == '0')) {
    return std::unexpected(std::string("its size is not a number of bytes"));
  }
  return comment;
}

std::expected<ReleaseComment, std::string> verify_release(const PublicKey& key,
                                                          const Signature& signature,
                                                          std::string_view tag,
                                                          const support::DateTime& created_at,
                                                          std::string_view platform) {
  if (signature.key_id != key.id) {
    return std::unexpected("the signature was made by another key (key ID " +
                           key_id_text(signature.key_id) + "; the trusted key's ID is " +
                           key_id_text(key.id) + ")");
  }
  if (!verify_comment(key, signature)) {
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  }
  auto release = ReleaseComment::parse(signature.trusted_comment);
  if (!release) {
    return std::unexpected("the trusted comment \"" + signature.trusted_comment +
                           "\" does not name a release: " + release.error());
  }
  if (release->tag != tag) {
    return std::unexpected("the signature is for tag \"" + release->tag + "\", not \"" +
                           std::string(tag) + "\"");
  }
  // Compared as instants, so 12:00:00+02:00 matches 10:00:00Z on the same day. parse() has already
  // read this text once; the test guards the dereference.
  auto signed_time = support::DateTime::parse_rfc3339(release->created_at);
  if (!signed_time || *signed_time != created_at) {
    return std::unexpected("the signature is for a release created at " + release->created_at +
                           ", not " + created_at.to_rfc3339());
  }
  if (release->platform != platform) {
    return std::unexpected("the signature is for platform " + release->platform + ", not " +
                           std::string(platform));
  }
  return release;
}

}  // namespace velmora::logic::sign
