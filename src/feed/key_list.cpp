/*
 * Collects the public keys that a package may be signed with: the release key, if given, then the
 * keys of a list signed by the root key. package_keys takes the signature and list texts from
 * memory or the network, reads the copy kept on disk for its serial, and lets accept_key_list
 * judge the fetched list against both that serial and the clock. An accepted list that differs
 * from the kept text is then written, or handed to the caller to write later.
 */
#include "feed/key_list.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "core/executor.h"
#include "feed/small_file.h"
#include "paths/paths.h"
#include "platform/files.h"
#include "support/log.h"
#include "transport/download.h"

namespace velmora::logic {

namespace {

// Must open the kept file, or read_kept_key_list rejects it as damaged; the signature and the list
// follow directly.
constexpr std::string_view kKeptHeader = "velmora key list 1\n";
// The kept file holds a signature file and a list, each at most this large when fetched.
constexpr std::uint64_t kLargestKept = kKeptHeader.size() + 2 * kLargestSignature;

std::unexpected<error::Verify> refused(std::string reason) {
  return std::unexpected(error::Verify{std::move(reason)});
}

}  // namespace

bool expired(const support::DateTime& expires, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  // Flooring keeps nanos within 0 to 999,999,999 even before the epoch: -0.25 s becomes -1 s and
  // 750,000,000 ns.
  const support::DateTime::Instant at{
      .seconds = seconds.count(),
      .nanos = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
  // The instant of expiry itself already counts as expired.
  return expires.instant() <= at;
}

namespace {

// The kept file's text; none when there is none or it cannot be read.
std::optional<std::string> read_kept_file() {
  auto text =
      platform::read_file(paths::key_list_file(), kLargestKept, platform::FinalLink::NotFollowed);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The serial of the list kept, if a list is kept that `root` signed.
std::optional<std::uint64_t> kept_serial(const sign::PublicKey& root,
                                         const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto kept = read_kept_key_list(root, *text);
  if (!kept) {
    // A kept list that fails its checks is treated as no list: the update goes on, with no serial
    // to compare against.
    support::log::note("The key list kept in the data folder is not used: " + kept.error().reason);
    return std::nullopt;
  }
  return kept->serial;
}

}  // namespace

std::string key_list_url(std::string_view base) {
  return std::string(base) + "keys";
}

std::string kept_key_list_text(const sign::Signature& signature, std::string_view list) {
  return std::string(kKeptHeader) + signature.file_text() + std::string(list);
}

// Expiry is not checked here, so a kept list that has since expired still supplies its serial.
std::expected<sign::KeyList, error::Verify> read_kept_key_list(const sign::PublicKey& root,
                                                               std::string_view text) {
  const auto damaged = [](std::string reason) {
    return std::unexpected(error::Verify(std::move(reason), Category::Damaged));
  };
  if (!text.starts_with(kKeptHeader)) return damaged("its first line is wrong");
  text.remove_prefix(kKeptHeader.size());
  // The signature file as kept: four lines.
  std::size_t end = 0;
  // After each pass end is the offset just past a newline: four lines of three characters give 4,
  // 8, 12 and 16, and the list starts at 16. A missing newline leaves npos and stops the loop.
  for (int line = 0; line < 4 && end != std::string_view::npos; ++line) {
    end = text.find('\n', end);
    if (end != std::string_view::npos) ++end;
  }
  if (end == std::string_view::npos) return damaged("it is cut short");
  auto signature = sign::Signature::parse(text.substr(0, end));
  if (!signature) return damaged("its signature: " + signature.error());
  auto list = sign::verify_key_list(root, *signature, text.substr(end));
  if (!list) return damaged("its list " + list.error());
  return std::move(*list);
}

std::expected<sign::KeyList, error::Verify> accept_key_list(
    const sign::PublicKey& root, std::string_view url, std::string_view signature_text,
    std::string_view list_text, std::optional<std::uint64_t> kept_serial,
    std::chrono::system_clock::time_point now) {
  const std::string where(url);
  auto signature = sign::Signature::parse(signature_text);
  if (!signature) {
    return refused("the key list signature at " + signature_url(where) +
                   " is not a minisign signature: " + signature.error());
  }
  // The signature is checked before the expiry and serial are read, so both come from a list the
  // root key signed.
  auto list = sign::verify_key_list(root, *signature, list_text);
  if (!list) return refused("the key list at " + where + " " + list.error());
  if (expired(list->expires, now)) {
    return refused("the key list at " + where + " expired at " + list->expires.to_rfc3339() +
                   " (this computer's clock says " + support::log::timestamp(now) + ")");
  }
  // An equal serial passes, since the same list is normally fetched many times: with 7 kept, 7 and
  // 8 are accepted and 6 is refused.
  if (kept_serial && list->serial < *kept_serial) {
    return refused("the key list at " + where + " has serial " + std::to_string(list->serial) +
                   ", older than serial " + std::to_string(*kept_serial) +
                   " that this install has accepted before");
  }
  return std::move(*list);
}

// A failed write is only noted in the log; the caller carries on with the keys it has already
// accepted.
void keep_key_list(const std::string& text) {
  auto written = platform::write_file_replacing(
      paths::key_list_file(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written) {
    support::log::note("The key list could not be kept in the data folder: " +
                       written.error().message());
  }
}

asio::awaitable<std::expected<std::vector<sign::PublicKey>, Error>> package_keys(
    http::Client& client, std::optional<sign::PublicKey> release_key,
    std::optional<sign::PublicKey> root_key, std::string url,
    std::optional<std::string>* keep_later, bool for_version_list) {
  std::vector<sign::PublicKey> keys;
  if (release_key) keys.push_back(*release_key);
  // Without a root key nothing is fetched, and the result is the release key alone or an empty
  // vector.
  if (!root_key) co_return keys;

  // A list fetched to check the version list is taken once more, for the package, rather than
  // fetched again.
  static std::mutex fetched_mutex;
  // Shared by all calls and keyed by list URL, hence the mutex; each lock is released before the
  // coroutine next suspends.
  static std::map<std::string, std::pair<std::string, std::string>> fetched;
  std::optional<std::pair<std::string, std::string>> texts;
  {
    const std::scoped_lock lock(fetched_mutex);
    if (auto it = fetched.find(url); it != fetched.end()) {
      // An entry serves one call: the first fetches and stores, the second takes it, and a third
      // with the same URL fetches again.
      texts = std::move(it->second);
      fetched.erase(it);
    }
  }
  if (!texts) {
    auto signature_text =
        co_await fetch_small_file(client, signature_url(url), "key list signature");
    if (!signature_text) co_return std::unexpected(std::move(signature_text.error()));
    auto list_text = co_await fetch_small_file(client, url, "key list");
    if (!list_text) co_return std::unexpected(std::move(list_text.error()));
    texts.emplace(std::move(*signature_text), std::move(*list_text));
    if (for_version_list) {
      const std::scoped_lock lock(fetched_mutex);
      // Stored as a copy, because this call still uses the texts, and before they are checked, so
      // whichever call takes them runs the full check itself.
      fetched.insert_or_assign(url, *texts);
    }
  }
  const std::string* signature_text = &texts->first;
  const std::string* list_text = &texts->second;

  // File access runs through run_blocking to keep it off the coroutine's executor.
  const std::optional<std::string> kept = co_await core::run_blocking(read_kept_file);
  auto list = accept_key_list(*root_key, url, *signature_text, *list_text,
                              kept_serial(*root_key, kept), std::chrono::system_clock::now());
  // Past this point the signature text is known to parse, which is why the second parse below is
  // dereferenced without a check.
  if (!list) co_return std::unexpected(Error(std::move(list.error())));
  support::log::note("Key list: serial " + std::to_string(list->serial) + ", expires " +
                     list->expires.to_rfc3339() + ", " + std::to_string(list->keys.size()) +
                     " keys");

  // Kept as the list checked, so that what is read back is what was accepted.
  std::string keep = kept_key_list_text(*sign::Signature::parse(*signature_text), *list_text);
  // An unchanged list is not written again; with no kept file the comparison always differs.
  if (keep != kept) {
    // With keep_later nothing is written here, and the caller's optional is left untouched when
    // the list is unchanged.
    if (keep_later != nullptr) {
      *keep_later = std::move(keep);
    } else {
      // Capturing by reference works because keep lives in this coroutine's frame until the
      // awaited write has finished.
      co_await core::run_blocking([&keep] { keep_key_list(keep); });
    }
  }
  for (const sign::PublicKey& key : list->keys) {
    // The release key is already first in keys, so it is not added twice. Both id and key must
    // match, so a different key with the same id is still added.
    if (!release_key || key.id != release_key->id || key.key != release_key->key) {
      keys.push_back(key);
    }
  }
  co_return keys;
}

}  // namespace velmora::logic
