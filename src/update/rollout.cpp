#include "update/rollout.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

#include "paths/paths.h"
#include "platform/files.h"
#include "sign/minisign.h"
#include "support/log.h"
#include "support/quote.h"

namespace velmora::logic {

namespace {

constexpr std::size_t kIdentityBytes = 16;
constexpr std::uint32_t kOwnerOnly = 0600;

bool is_identity(std::string_view text) {
  return text.size() == 2 * kIdentityBytes && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What `path` holds: an identity; none when there is no file; a damaged file's text (an error
// of kind InvalidData) or the error that kept it from being read.
std::expected<std::optional<std::string>, platform::IoError> read_identity(
    const std::filesystem::path& path) {
  // The digits and a line feed; a longer file is damaged, and shows as its first bytes.
  auto read = platform::read_file(path, 2 * kIdentityBytes + 1, platform::FinalLink::NotFollowed);
  if (!read) {
    if (read.error().kind() == platform::ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(std::move(read.error()));
  }
  std::string text = std::move(*read);
  if (text.ends_with('\n')) text.pop_back();
  if (!is_identity(text)) {
    return std::unexpected(
        platform::IoError::custom(platform::ErrorKind::InvalidData, support::quoted(text)));
  }
  return text;
}

// A new identity written to `path` as the update info is: through a temporary file flushed to
// the disk before it replaces `path`, so that a power cut leaves the old file or the new one,
// never an empty one.
std::optional<std::string> make_identity(const std::filesystem::path& path) {
  std::array<std::uint8_t, kIdentityBytes> random{};
  sign::random_bytes(random);
  std::string identity;
  for (const std::uint8_t byte : random) {
    constexpr const char* kDigits = "0123456789abcdef";
    identity += kDigits[byte >> 4];
    identity += kDigits[byte & 0xF];
  }
  const std::filesystem::path temporary = path.string() + ".new";
  (void)platform::remove_path(temporary);
  auto file = platform::create_new_file(temporary, kOwnerOnly);
  if (!file) return std::nullopt;
  const std::string line = identity + "\n";
  const bool written =
      file->write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}) &&
      file->close() && platform::replace_file(temporary, path);
  if (!written) {
    (void)platform::remove_path(temporary);
    return std::nullopt;
  }
  return identity;
}

}  // namespace

std::optional<std::string> install_identity() {
  const std::filesystem::path path = paths::install_id_file();
  auto held = read_identity(path);
  if (held && *held) return *held;
  if (!held && held.error().kind() != platform::ErrorKind::InvalidData) {
    // A file that is there but cannot be read now (locked, its rights changed) may well be read
    // next time: it is left alone, and this run is offered no staged release.
    support::log::note("The install identity could not be read, no staged release is offered: " +
                       held.error().message());
    return std::nullopt;
  }
  if (!held) {
    support::log::note("The install identity was damaged (it held " + held.error().message() +
                       "), a new one is made: staged releases are decided anew for this install");
  }
  return make_identity(path);
}

double rollout_point(std::string_view identity, std::string_view tag) {
  sign::Hasher hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()});
  const std::uint8_t separator = 0;
  hasher.update({&separator, 1});
  hasher.update({reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()});
  const sign::Hash hash = hasher.finish();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | hash[i];
  // The top 53 bits: exactly representable, and below 1.
  return static_cast<double>(value >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

bool offered(std::string_view identity, std::string_view tag, double fraction) {
  return rollout_point(identity, tag) < fraction;
}

bool offered_to(const std::optional<std::string>& identity, const http::Version& version) {
  return version.rollout >= 1 || (identity && offered(*identity, version.tag, version.rollout));
}

}  // namespace velmora::logic
