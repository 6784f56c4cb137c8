/*
 * Decides whether an installation is offered a tag by hashing its identity with that tag to a
 * point from 0 up to, but not including, 1 and comparing it with a fraction. The identity is
 * random hexadecimal text kept in a file, read back while valid and otherwise generated and saved.
 * The point depends only on the two strings, so raising the fraction keeps everyone already
 * included.
 */
#include "logic/rollout.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "logic/paths/paths.h"
#include "logic/sign/minisign.h"
#include "platform/files.h"

namespace velmora::logic {

namespace {

constexpr std::size_t kIdentityBytes = 16;
constexpr std::uint32_t kOwnerOnly = 0600;

bool is_identity(std::string_view text) {
  return text.size() == 2 * kIdentityBytes && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> read_identity(const std::filesystem::path& path) {
  auto file = platform::File::open_read(path, platform::FinalLink::NotFollowed);
  if (!file) return std::nullopt;
  // Room for 32 digits, a newline and one spare byte, so a longer file fails the length check
  // instead of being cut to fit.
  std::vector<std::uint8_t> bytes(2 * kIdentityBytes + 2);
  auto count = file->read_at(0, bytes);
  if (!count) return std::nullopt;
  std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*count));
  if (text.ends_with('\n')) text.pop_back();
  if (!is_identity(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> install_identity() {
  const std::filesystem::path path = paths::install_id_file();
  if (auto held = read_identity(path)) return held;

  std::array<std::uint8_t, kIdentityBytes> random{};
  sign::random_bytes(random);
  std::string identity;
  for (const std::uint8_t byte : random) {
    constexpr const char* kDigits = "0123456789abcdef";
    identity += kDigits[byte >> 4];
    identity += kDigits[byte & 0xF];
  }
  // Written beside the final path and then renamed, so a half-written identity does not appear
  // there; one that could not be saved is not returned.
  const std::filesystem::path temporary = path.string() + ".new";
  (void)platform::remove_path(temporary);
  auto file = platform::create_new_file(temporary, kOwnerOnly);
  if (!file) return std::nullopt;
  const std::string line = identity + "\n";
  const bool written =
      file->write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}) &&
      file->close();
  if (!written || !platform::rename_file(temporary, path)) {
    (void)platform::remove_path(temporary);
    return std::nullopt;
  }
  return identity;
}

double rollout_point(std::string_view identity, std::string_view tag) {
  sign::Hasher hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()});
  // Keeps pairs such as "ab", "c" and "a", "bc" from feeding the hasher the same bytes.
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
  // Strictly less: a fraction of 0 includes no one, and 1 includes everyone.
  return rollout_point(identity, tag) < fraction;
}

}  // namespace velmora::logic
