/*
 * Decides whether a fetched version list may be believed, and remembers the highest serial
 * accepted. The check fetches the list's signature and reads the kept serial once, then goes
 * through the key list URLs in order: each yields a set of keys, and the version list is judged
 * against them. The first set that accepts it ends the search and may raise the kept serial. A
 * failure that another source could mend moves on to the next URL; any other ends the check.
 */
#include "feed/version_list.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/executor.h"
#include "feed/key_list.h"
#include "feed/small_file.h"
#include "paths/paths.h"
#include "platform/files.h"
#include "sign/signed_key_list.h"
#include "support/log.h"

namespace velmora::logic {

namespace {

// Ends each refusal of accept_version_list, and the reason given when the signature file is
// missing or too large.
constexpr std::string_view kHeldBack =
    "; the server may be holding back newer releases, so nothing is installed";

std::unexpected<error::Verify> refused(std::string reason) {
  return std::unexpected(error::Verify{std::move(reason) + std::string(kHeldBack)});
}

// The serial kept in the data folder; none when there is none or it does not read (logged).
std::optional<std::uint64_t> read_kept_serial() {
  // A longer file shows as its first 32 bytes, which are no number on a line.
  auto read =
      platform::read_file(paths::versions_serial_file(), 31, platform::FinalLink::NotFollowed);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::uint64_t serial = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
  // The number must stop one byte before the end, where the newline stands: "42" and a newline is
  // 3 bytes, parsing stops at offset 2, and 42 is taken. Without the newline it is turned down, as
  // is a number too large for 64 bits. The empty test comes first because back() needs a
  // character.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() - 1 ||
      text.back() != '\n') {
    support::log::note(
        "The version list serial kept in the data folder is not used: it is not "
        "a number on a line");
    return std::nullopt;
  }
  return serial;
}

// Writes the trailing newline that read_kept_serial insists on. A failed write leaves the
// acceptance standing; the next run then compares with whatever serial the file still holds.
void keep_serial(std::uint64_t serial) {
  const std::string text = std::to_string(serial) + "\n";
  auto written = platform::write_file_replacing(
      paths::versions_serial_file(),
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written) {
    support::log::note("The version list serial could not be kept in the data folder: " +
                       written.error().message());
  }
}

}  // namespace

std::expected<std::uint64_t, error::Verify> accept_version_list(
    std::span<const sign::PublicKey> keys, std::string_view url, std::string_view signature_text,
    std::string_view list_text, std::optional<std::uint64_t> kept_serial,
    std::chrono::system_clock::time_point now) {
  const std::string where(url);
  auto signature = sign::Signature::parse(signature_text);
  if (!signature) {
    return refused("the version list signature at " + signature_url(where) +
                   " is not a minisign signature: " + signature.error());
  }
  const auto key = std::ranges::find_if(
      keys, [&](const sign::PublicKey& k) { return k.id == signature->key_id; });
  if (key == keys.end()) {
    return refused("the version list at " + where + " was signed by key " +
                   sign::key_id_text(signature->key_id) +
                   ", which neither the key list nor this build names");
  }
  sign::Hasher hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(list_text.data()), list_text.size()});
  // Both must hold before the trusted comment is read: the hash covers the list, but the serial
  // and expiry stand in the comment, which has a signature of its own.
  if (!sign::verify_comment(*key, *signature) ||
      !sign::verify_hash(*key, *signature, hasher.finish())) {
    return refused("the version list at " + where + " does not match its signature");
  }
  auto comment = sign::VersionListComment::parse(signature->trusted_comment);
  if (!comment) {
    return refused("the version list at " + where + " has the trusted comment \"" +
                   signature->trusted_comment +
                   "\", which does not describe a version list: " + comment.error());
  }
  const support::DateTime expires = *support::DateTime::parse_rfc3339(comment->expires);
  // An expiry equal to now already counts as expired.
  if (expired(expires, now)) {
    return refused("the version list at " + where + " expired at " + expires.to_rfc3339() +
                   " (this computer's clock says " + support::log::timestamp(now) + ")");
  }
  // An equal serial passes, so the same list can be accepted again: with 7 kept, 7 and 8 pass and
  // 6 is refused. With none kept, the serial is not compared.
  if (kept_serial && comment->serial < *kept_serial) {
    return refused("the version list at " + where + " has serial " +
                   std::to_string(comment->serial) + ", older than serial " +
                   std::to_string(*kept_serial) + " that this install has accepted before");
  }
  return comment->serial;
}

asio::awaitable<std::expected<void, Error>> check_version_list(
    http::Client& client, std::optional<sign::PublicKey> release_key, sign::PublicKey root_key,
    std::string url, std::string list_text, std::vector<std::string> key_list_urls) {
  auto signature_text =
      co_await fetch_small_file(client, signature_url(url), "version list signature");
  if (!signature_text) {
    // Only a Verify failure gets the addition; an Http failure, where the file could not be
    // fetched, is passed on unchanged.
    if (auto* missing = std::get_if<error::Verify>(&signature_text.error().value)) {
      missing->reason += kHeldBack;
    }
    co_return std::unexpected(std::move(signature_text.error()));
  }
  const std::optional<std::uint64_t> kept = co_await core::run_blocking(read_kept_serial);
  const std::size_t sources = key_list_urls.size();
  std::optional<Error> first;
  for (const std::string& list_url : key_list_urls) {
    // Checked here only: the key list is kept once a package has verified under it.
    std::optional<std::string> not_kept;
    auto keys = co_await package_keys(client, release_key, root_key, list_url, &not_kept, true);
    std::optional<Error> failure;
    if (keys) {
      auto serial = accept_version_list(*keys, url, *signature_text, list_text, kept,
                                        std::chrono::system_clock::now());
      if (serial) {
        support::log::note("Version list: serial " + std::to_string(*serial));
        // An equal serial needs no write. The lambda may hold serial by reference because it is
        // awaited before serial goes out of scope.
        if (!kept || *serial > *kept) {
          co_await core::run_blocking([&serial] { keep_serial(*serial); });
        }
        co_return std::expected<void, Error>{};
      }
      failure.emplace(std::move(serial.error()));
    } else {
      failure.emplace(std::move(keys.error()));
    }
    // Decided as for a package: a key list that another place may give passes to the next;
    // a status other than 404 or a 5xx for it is the server's answer, and ends the update.
    failure = among_sources(std::move(*failure), sources);
    if (!passes_elsewhere(failure->category())) {
      co_return std::unexpected(std::move(*failure));
    }
    // Later failures are dropped, so the reason reported is that of the URL listed first.
    if (!first) first = std::move(failure);
  }
  // Reached only when each URL failed in a way that passes elsewhere, so first is set as long as
  // key_list_urls holds at least one URL, which the caller must ensure.
  co_return std::unexpected(std::move(*first));
}

}  // namespace velmora::logic
