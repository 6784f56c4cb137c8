// velmora-publish add: a client folder packed as a release, signed and listed, with what a player
// of the release before downloads of it.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "estimate.h"
#include "feed.h"
#include "feed_write.h"
#include "package.h"
#include "sign/minisign.h"
#include "sign/release_comment.h"
#include "support/datetime.h"

namespace velmora::publish {

namespace fs = std::filesystem;
namespace sign = velmora::logic::sign;
using nlohmann::json;

namespace {

// The created_at that another platform's package of `tag` was signed with, when one is there.
std::optional<std::string> signed_created_at(const fs::path& feed, const std::string& tag,
                                             const std::string& platform) {
  for (const std::string other : publish::kPlatforms) {
    if (other == platform) continue;
    const fs::path package = publish::package_path(feed, tag, other);
    if (!fs::exists(publish::signature_path(package))) continue;
    auto signature = sign::Signature::parse(read_file(publish::signature_path(package)));
    if (!signature) continue;
    if (auto comment = sign::ReleaseComment::parse(signature->trusted_comment)) {
      return comment->created_at;
    }
  }
  return std::nullopt;
}

// The guard rails of a release's time: a listed tag keeps the time it is listed with; a new one
// must come after the newest listed release (the newest by time is what players are offered),
// and at the time its other platform's package was signed with.
void check_created_at(const fs::path& feed, const std::vector<publish::Listed>& listed,
                      const sign::ReleaseComment& release) {
  const auto created = velmora::support::DateTime::parse_rfc3339(release.created_at);
  const auto same_tag = std::ranges::find_if(
      listed, [&release](const publish::Listed& l) { return l.tag == release.tag; });
  if (same_tag != listed.end()) {
    if (!same_tag->created_at || *same_tag->created_at != *created) {
      throw Failure{release.tag + " is listed with created_at " + same_tag->created_text +
                    ": its packages must carry that time (a new release needs a new tag)"};
    }
    return;
  }
  if (auto other = signed_created_at(feed, release.tag, release.platform)) {
    if (*velmora::support::DateTime::parse_rfc3339(*other) != *created) {
      throw Failure{"another platform's package of " + release.tag + " carries created_at " +
                    *other + ": the packages of one release carry the same time"};
    }
  }
  if (auto newest = publish::newest_listed(listed); newest && *created <= *newest->created_at) {
    throw Failure{"--created-at " + release.created_at + " is not after " + newest->created_text +
                  ", the time of the newest listed release " + newest->tag +
                  ": players are offered the newest by time, so " + release.tag +
                  " would reach no one"};
  }
}

}  // namespace

int add(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"add takes one feed folder"};
  const fs::path feed = options.positional[0];
  const bool dry_run = options.flag("dry-run");
  const bool as_json = options.flag("json");
  sign::ReleaseComment release{.tag = options.required("tag"),
                               .created_at = options.required("created-at"),
                               .platform = options.value_or("platform", "linux")};
  check_tag(release.tag);
  if (release.platform != "linux" && release.platform != "windows") {
    throw Failure{"the platform is linux or windows"};
  }
  release.size = 0;
  if (!sign::ReleaseComment::parse(release.text())) {
    throw Failure{"--created-at must be an RFC 3339 date-time with \"T\" and an upper-case \"Z\""};
  }
  auto secret = sign::SecretKey::parse(read_file(options.required("key")));
  if (!secret) throw Failure{secret.error()};
  const std::string expires = versions_expiry(options);
  // Without --rollout a listed release keeps its share and a new one is offered to every install.
  const bool share_given = options.named.contains("rollout");
  const double fraction = share_given ? read_fraction(options.named.at("rollout")) : 1;
  const fs::path client = options.required("client");
  const std::string executable = publish::executable_name(release.platform);
  if (!fs::is_regular_file(client / executable)) {
    throw Failure{client.string() + " has no " + executable + " at its root: a " +
                  release.platform + " player's install could not start the game"};
  }
  auto listed = publish::read_listed(feed);
  if (!listed) throw Failure{listed.error()};
  check_created_at(feed, *listed, release);

  // The package, then its signature, then the list that names it: a server never lists a
  // release whose files are not all there. A dry run packs into a temporary folder.
  const fs::path package = publish::package_path(feed, release.tag, release.platform);
  std::optional<velmora::publish::ScratchDir> scratch;
  if (dry_run) scratch.emplace();
  const fs::path temporary =
      dry_run ? scratch->path() / package.filename() : fs::path(package.string() + ".tmp");
  if (!dry_run) fs::create_directories(package.parent_path());
  progress("packing " + client.string());
  auto written = velmora::publish::write_pieced_package(client, temporary,
                                                        release.platform == "windows"
                                                            ? velmora::logic::NameRules::Windows
                                                            : velmora::logic::NameRules::Portable);
  if (!written) {
    if (!dry_run) fs::remove(temporary);
    throw Failure{written.error()};
  }
  release.size = fs::file_size(temporary);
  // The index of the large files' pieces goes beside the package, for the deltas of the next
  // release (and for the estimate below); a package without such files has none.
  const std::string index_suffix(velmora::logic::kPieceIndexSuffix);
  const bool indexed = !written->entries.empty();
  if (indexed) {
    replace_file(temporary.string() + index_suffix, velmora::logic::piece_index_text(*written));
  }

  // A tag published once keeps its content: players may be halfway through downloading it. The
  // same bytes signed again (a new key) are no change of content.
  json changes = json::array();
  const bool exists = fs::exists(package);
  const bool same = exists && hash_file(package) == hash_file(temporary);
  if (exists && !same) {
    const auto newest = publish::newest_listed(*listed);
    if (newest && newest->tag == release.tag) {
      if (!dry_run) fs::remove(temporary);
      throw Failure{release.tag + " is the newest listed release, which players may be " +
                    "downloading now: publish the new content under a new tag"};
    }
    if (!options.flag("replace")) {
      if (!dry_run) fs::remove(temporary);
      throw Failure{release.tag + " has a " + release.platform + " package with other content " +
                    "already (" + package.string() + "): give --replace to mean it"};
    }
  }
  changes.push_back((same     ? "sign again "
                     : exists ? "replace "
                              : "write ") +
                    package.string() + " (" + std::to_string(release.size) + " bytes)");

  // Every platform the feed serves needs a package of every listed release.
  std::vector<std::string> missing;
  for (const std::string& platform : publish::served_platforms(feed, *listed)) {
    if (platform != release.platform &&
        !fs::exists(publish::package_path(feed, release.tag, platform))) {
      missing.push_back(platform);
    }
  }
  const bool was_listed = std::ranges::any_of(
      *listed, [&release](const publish::Listed& l) { return l.tag == release.tag; });
  const bool list = was_listed || missing.empty() || options.flag("partial");

  json versions = json::array();
  std::optional<std::string> previous;  // the release listed last before this one
  bool found = false;
  for (auto entry : read_versions(feed)) {
    const bool this_one = entry.is_object() && entry.value("tag", json()) == json(release.tag);
    if (this_one) {
      if (share_given) set_rollout(entry, fraction);
      found = true;
    } else if (!found && entry.is_object() && entry.value("tag", json()).is_string()) {
      previous = entry.at("tag").get<std::string>();
    }
    versions.push_back(std::move(entry));
  }
  if (!found && list) {
    json entry = {{"tag", release.tag}, {"created_at", release.created_at}};
    set_rollout(entry, fraction);
    versions.push_back(std::move(entry));
  }
  if (list) {
    changes.push_back((was_listed ? "keep " : "list ") + release.tag + " in " +
                      publish::version_list_path(feed).string() + ", " + share_text(fraction));
  }

  if (!same) progress("signing " + package.string());
  const sign::Signature signature =
      sign::sign(*secret, hash_file(temporary), release.text(),
                 "signature from velmora-publish secret key " + sign::key_id_text(secret->id));
  auto [estimate_text, estimate] =
      previous ? publish::delta_estimate(
                     *previous, publish::package_path(feed, *previous, release.platform), temporary)
               : std::pair<std::string, json>{"", nullptr};
  if (!dry_run) {
    if (same) {
      fs::remove(temporary);
    } else {
      fs::rename(temporary, package);
    }
    replace_file(publish::signature_path(package), signature.file_text());
    if (indexed) {
      fs::rename(temporary.string() + index_suffix, package.string() + index_suffix);
    } else {
      fs::remove(package.string() + index_suffix);
    }
    if (list) {
      write_versions(feed, versions, &*secret, expires);
    }
  }
  std::string held;
  if (!list) {
    held = release.tag + " is not listed yet: the feed serves";
    for (const std::string& platform : missing) held += " " + platform;
    held +=
        " too; add that package with the same --tag and --created-at and it is listed "
        "(--partial lists it now)";
  }
  if (as_json) {
    std::cout << json{{"package", package.string()},  {"size", release.size},
                      {"dry_run", dry_run},           {"listed", list},
                      {"missing_platforms", missing}, {"changes", changes},
                      {"estimate", estimate}}
                     .dump(2)
              << "\n";
  } else {
    if (dry_run) {
      std::cout << "dry run, nothing changed; add would:\n";
      for (const auto& change : changes) std::cout << "  " << change.get<std::string>() << "\n";
    } else {
      std::cout << package.string() << "\n";
    }
    std::cout << estimate_text;
    if (!held.empty()) std::cout << held << "\n";
  }
  return 0;
}

}  // namespace velmora::publish
