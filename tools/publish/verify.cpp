/*
 * Checks a published feed from the player's side and reports everything found, as text or JSON.
 * Keys are gathered first, from the request and from the key list signed by the root key; then the
 * version list is read into releases, and each release is checked on each served platform against
 * those keys. One Report is passed through the steps and collects their results. A problem with
 * one entry or package lets the rest go on, while a missing feed or unusable version list prints
 * the report at once.
 */
#include "verify.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "feed.h"
#include "sign/minisign.h"
#include "sign/release_comment.h"
#include "sign/signed_key_list.h"

namespace velmora::publish {

namespace {

namespace fs = std::filesystem;
namespace sign = logic::sign;
using nlohmann::json;

// Empty when the file cannot be opened, which differs from an empty string for an empty file.
std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of the report, in the order found; printed at the end as text or JSON.
class Report {
 public:
  void ok(const std::string& what, json details = json::object()) {
    add("ok", what, "", std::move(details));
  }
  void failed(const std::string& what, const std::string& problem) {
    add("failed", what, problem, json::object());
    ++failures_;
  }
  // Does not touch `failures_`, so a warning alone leaves the exit status at 0.
  void warning(const std::string& what, const std::string& problem) {
    add("warning", what, problem, json::object());
  }
  int failures() const { return failures_; }

  int print(const fs::path& feed, bool as_json) const {
    if (as_json) {
      std::cout << json{{"feed", feed.string()}, {"ok", failures_ == 0}, {"checks", lines_}}.dump(2)
                << "\n";
    } else {
      for (const json& line : lines_) {
        // Failed and warning lines must have a non-empty problem: add() leaves the field out when
        // the text is empty, and the text output below reads it for both.
        const std::string& status = line["status"].get_ref<const std::string&>();
        const std::string& what = line["what"].get_ref<const std::string&>();
        if (status == "ok") {
          std::cout << "ok " << what << "\n";
        } else {
          std::cout << (status == "failed" ? "FAILED " : "WARNING ") << what << ": "
                    << line["problem"].get_ref<const std::string&>() << "\n";
        }
      }
    }
    return failures_ == 0 ? 0 : 1;
  }

 private:
  void add(const char* status, const std::string& what, const std::string& problem, json details) {
    json line = {{"status", status}, {"what", what}};
    if (!problem.empty()) line["problem"] = problem;
    // Details become fields of the line itself, beside "status" and "what", so a detail using one
    // of those names would replace it.
    for (auto& [name, value] : details.items()) line[name] = value;
    lines_.push_back(std::move(line));
  }

  json lines_ = json::array();
  int failures_ = 0;
};

// An existing regular file takes precedence and its content is parsed; anything else is parsed as
// the key itself. A mistyped path therefore ends in a key parse error, not a missing-file one.
std::expected<sign::PublicKey, std::string> named_key(const std::string& text) {
  std::error_code ec;
  if (fs::is_regular_file(text, ec)) {
    auto file = slurp(text);
    if (!file) return std::unexpected("cannot read " + text);
    return sign::PublicKey::parse(*file);
  }
  return sign::PublicKey::parse(text);
}

// Seconds since the Unix epoch, to be compared with the expiry instant of the key list.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key list under `root`: its keys join `trusted` when it reads; its state is reported.
void check_key_list(const fs::path& feed, const sign::PublicKey& root, int warn_days,
                    Report& report, std::vector<sign::PublicKey>& trusted) {
  const fs::path list = key_list_path(feed);
  const fs::path list_signature = signature_path(list);
  const auto text = slurp(list);
  const auto signature_text = slurp(list_signature);
  if (!text || !signature_text) {
    // Names the list when it is absent, even if the signature is absent too; names the signature
    // only when the list was read.
    report.failed("key list", "there is no " + (text ? list_signature : list).string() +
                                  ": every updater built with the root key refuses updates");
    return;
  }
  auto signature = sign::Signature::parse(*signature_text);
  if (!signature) {
    report.failed("key list",
                  list_signature.string() + " is not a minisign signature: " + signature.error());
    return;
  }
  // Nothing in the list is used before its signature holds under the root key.
  auto verified = sign::verify_key_list(root, *signature, *text);
  if (!verified) {
    report.failed("key list", "the key list " + verified.error());
    return;
  }
  // Added before the expiry is looked at, so an expired list is reported as failed while the
  // packages its keys signed can still be checked.
  trusted.insert(trusted.end(), verified->keys.begin(), verified->keys.end());
  const std::string expires = verified->expires.to_rfc3339();
  json keys = json::array();
  std::string names;
  for (const sign::PublicKey& key : verified->keys) {
    keys.push_back(sign::key_id_text(key.id));
    names += " " + sign::key_id_text(key.id);
  }
  // An expiry equal to the current second already counts as expired. With 30 warning days the
  // limit is 2592000 seconds; 200000 seconds left gives a warning that says 2 days, as the
  // division drops the remainder.
  const std::int64_t left = verified->expires.instant().seconds - now_seconds();
  if (left <= 0) {
    report.failed("key list", "it expired at " + expires +
                                  ": every updater built with the root key refuses updates "
                                  "until a new one is published (velmora-publish keys)");
  } else if (left < std::int64_t{warn_days} * 86400) {
    report.warning("key list", "it expires at " + expires + ", in " + std::to_string(left / 86400) +
                                   " days: publish a new one before (velmora-publish keys)");
  }
  if (verified->serial == std::numeric_limits<std::uint64_t>::max()) {
    report.warning("key list",
                   "its serial is at the maximum: no newer list can replace it, "
                   "only a new root key can");
  }
  // Reported beside any expiry or serial problem above, so the report shows the serial and keys in
  // those cases as well.
  report.ok("key list serial " + std::to_string(verified->serial) + ", expires " + expires +
                ", keys" + names,
            {{"serial", verified->serial}, {"expires", expires}, {"keys", keys}});
}

// One listed release's package for `platform`: what a player of that platform would check.
void check_package(const fs::path& feed, const Listed& release, const std::string& platform,
                   const std::vector<sign::PublicKey>& trusted, Report& report) {
  const std::string what = release.tag + " " + platform;
  const fs::path package = package_path(feed, release.tag, platform);
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) {
    report.failed(what, "there is no package at " + package.string() + ": every player on " +
                            platform + " fails on this release");
    return;
  }
  const auto signature_text = slurp(signature_path(package));
  if (!signature_text) {
    report.failed(what, "the signature: there is no signature file");
    return;
  }
  auto signature = sign::Signature::parse(*signature_text);
  if (!signature) {
    report.failed(what, "the signature: " + signature.error());
    return;
  }
  // Matches by key id alone, which only selects the key; the signature itself is checked with it
  // below. If two trusted keys share an id, the earlier one is used, and keys from the request
  // come before listed ones.
  const auto key = std::ranges::find_if(
      trusted, [&signature](const sign::PublicKey& k) { return k.id == signature->key_id; });
  if (key == trusted.end()) {
    report.failed(what, "it is signed by key " + sign::key_id_text(signature->key_id) +
                            ", which is none of the keys given or listed");
    return;
  }
  // Ties the signature to this tag, time and platform, and yields the signed size that the next
  // test needs.
  auto comment = sign::verify_release(*key, *signature, release.tag, *release.created_at, platform);
  const auto size = fs::file_size(package, ec);
  if (!comment) {
    // The tests run from cheap to costly: the size is compared before the whole file is hashed,
    // and the archive is searched for the executable only once the hash matches.
    report.failed(what, comment.error());
  } else if (ec || size != comment->size) {
    report.failed(what, "the package is " + std::to_string(size) + " bytes, not the signed " +
                            std::to_string(comment->size));
  } else if (auto hash = hash_of(package); !hash || !sign::verify_hash(*key, *signature, *hash)) {
    report.failed(what, "the package does not match its signature");
  } else if (auto holds = package_holds(package, executable_name(platform)); !holds) {
    report.failed(what, holds.error());
  } else if (!*holds) {
    report.failed(what, "the package has no " + executable_name(platform) +
                            " at its root: a player's install cannot start the game");
  } else {
    report.ok(what, {{"tag", release.tag},
                     {"platform", platform},
                     {"size", size},
                     {"key", sign::key_id_text(key->id)}});
  }
}

}  // namespace

int verify(const VerifyRequest& request) {
  Report report;
  const fs::path& feed = request.feed;
  std::vector<sign::PublicKey> trusted;
  // A key that cannot be read is a failure but does not stop the run; the remaining keys may still
  // verify the packages.
  for (const std::string& text : request.public_keys) {
    auto key = named_key(text);
    if (!key) {
      report.failed("--public-key " + text, key.error());
    } else {
      trusted.push_back(*key);
    }
  }
  std::error_code ec;
  if (!fs::is_directory(feed, ec)) {
    report.failed("feed", feed.string() + " is not a folder");
    return report.print(feed, request.json);
  }
  if (!fs::is_regular_file(version_list_path(feed), ec)) {
    report.failed("feed", feed.string() + " is not a feed: it has no version list at " +
                              version_list_path(feed).string());
    return report.print(feed, request.json);
  }
  // Runs before any package is checked, because the list's keys must be in `trusted` by then.
  if (request.root_key) {
    if (auto root = named_key(*request.root_key)) {
      check_key_list(feed, *root, request.warn_days, report, trusted);
    } else {
      report.failed("--root-public-key " + *request.root_key, root.error());
    }
  }

  // The list as the updater reads it: the whole document first, then each entry.
  json document;
  try {
    document = json::parse(*slurp(version_list_path(feed)));
  } catch (const json::exception& e) {
    report.failed("version list",
                  std::string("it does not parse: ") + e.what() + ": every player's update fails");
    return report.print(feed, request.json);
  }
  // A document that is not an object yields end() as well, so one test covers both that and a
  // missing "data".
  const auto data = document.is_object() ? document.find("data") : document.end();
  if (data == document.end() || !data->is_array()) {
    report.failed("version list", "it has no \"data\" array: every player's update fails");
    return report.print(feed, request.json);
  }
  std::vector<Listed> releases;
  for (const json& entry : *data) {
    // value() throws on anything but an object, hence the guard. A missing field comes back as
    // null, which fails the string test below.
    const json tag = entry.is_object() ? entry.value("tag", json()) : json();
    const json created = entry.is_object() ? entry.value("created_at", json()) : json();
    if (!tag.is_string() || !created.is_string()) {
      report.failed("version list", "the entry " + entry.dump() +
                                        " has no tag and created_at strings: every player's "
                                        "update fails");
      continue;
    }
    Listed release{.tag = tag.get<std::string>(), .created_at = {}, .created_text = {}};
    release.created_text = created.get<std::string>();
    auto time = support::DateTime::parse_rfc3339(release.created_text);
    if (!time) {
      report.failed(release.tag,
                    "its created_at \"" + release.created_text + "\" is not an RFC 3339 date-time");
      continue;
    }
    release.created_at = *time;
    // The field is optional. A share that cannot be read fails the release but keeps it in the
    // list, so its packages are checked too; a share of 0 is a valid state and is reported as ok.
    if (const auto share = entry.find("rollout"); share != entry.end()) {
      if (auto read = read_share(*share); !read) {
        report.failed(release.tag, read.error() + ": the updater offers it to no install");
      } else if (*read == 0) {
        report.ok(release.tag + " halted: no new install takes it");
      }
    }
    releases.push_back(std::move(release));
  }
  // Skipped entries have already been reported as failures, so an empty list gets its own line
  // only when nothing has failed so far, as with "data": [].
  if (releases.empty() && report.failures() == 0) {
    report.failed("version list", "it lists no release: every player's update fails");
  }
  const std::vector<std::string> served = served_platforms(feed, releases);
  if (!releases.empty() && served.empty()) {
    report.failed("feed", "no listed release has a package");
  }
  // Left out after an earlier failure, such as an unreadable key, which may already explain why no
  // key is there.
  if (trusted.empty() && report.failures() == 0) {
    report.failed("keys",
                  "no key to check the signatures with (--public-key or "
                  "--root-public-key)");
  }
  // Every release is checked on every served platform, so 3 releases and 2 platforms make 6
  // checks, and a release lacking a package for one of them fails there.
  for (const Listed& release : releases) {
    for (const std::string& platform : served) {
      check_package(feed, release, platform, trusted, report);
    }
  }
  return report.print(feed, request.json);
}

}  // namespace velmora::publish
