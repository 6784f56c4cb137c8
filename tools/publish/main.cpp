// velmora-publish: what a studio runs to publish signed releases.
//
//   velmora-publish keygen | add | rollout | revert | versions | verify | keys ... (usages() below;
//   COMMAND --help)
//
// Exit status: 0 done, 1 a failure or a refusal (verify: a check failed), 2 a command line that is
// not the command's. Results go to standard output, progress and failures to standard error.
//
// A feed is a folder that a static web server serves: the version list at
// v1/client/latestVersions/release, each package at packages/TAG/velmora-PLATFORM.zip and its
// minisign signature next to it (".minisig"), the version list's signature beside it (by the
// release key, dated: builds with a root key refuse a list that expired), and the key list signed
// by the root key at packages/keys and packages/keys.minisig.

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "estimate.h"
#include "feed.h"
#include "package.h"
#include "sign/minisign.h"
#include "sign/release_comment.h"
#include "sign/signed_key_list.h"
#include "support/datetime.h"
#include "support/log.h"
#include "verify.h"

namespace {

namespace fs = std::filesystem;
namespace sign = velmora::logic::sign;
namespace publish = velmora::publish;
using nlohmann::json;

// Each command's usage, printed by "COMMAND --help" and with a mistake on its command line.
const std::map<std::string, std::string>& usages() {
  static const std::map<std::string, std::string> texts = {
      {"keygen",
       "usage: velmora-publish keygen SECRET_KEY_FILE [--public-key FILE]\n"
       "  Makes a key pair and prints the public key. Never replaces a file.\n"},
      {"add",
       "usage: velmora-publish add FEED --tag TAG --created-at RFC3339 --client DIR\n"
       "                           --key SECRET_KEY_FILE [--platform linux|windows]\n"
       "                           [--rollout FRACTION] [--expires RFC3339] [--replace] "
       "[--partial]\n"
       "                           [--dry-run] [--json]\n"
       "  Packs DIR (which must hold the platform's executable) as release TAG, signs it and\n"
       "  lists it. --replace: publish other content under a tag already published (never the\n"
       "  newest listed one). --partial: list it although a platform the feed serves has no\n"
       "  package of it yet. --dry-run: say what would change and change nothing.\n"
       "  The version list is signed with KEY, expiring at --expires (30 days by default).\n"},
      {"rollout",
       "usage: velmora-publish rollout FEED --tag TAG --fraction FRACTION [--key SECRET_KEY_FILE]\n"
       "                               [--expires RFC3339] [--dry-run]\n"
       "  Offers a listed release to FRACTION (0 to 1) of installs; 0 halts it. The version list\n"
       "  is signed with KEY (30 days by default); without it, sign it with versions.\n"},
      {"revert",
       "usage: velmora-publish revert FEED --tag NEW_TAG --from OLD_TAG --key SECRET_KEY_FILE\n"
       "                              [--created-at RFC3339] [--expires RFC3339]\n"
       "  Publishes the packages of the listed release OLD_TAG again as NEW_TAG, newer than\n"
       "  every listed release: the way back from a bad release.\n"},
      {"versions",
       "usage: velmora-publish versions FEED --key SECRET_KEY_FILE --expires RFC3339\n"
       "  Signs the version list again, serial one higher, expiring at --expires: run it on a\n"
       "  schedule, well before the list expires, so that builds with a root key take it.\n"},
      {"verify",
       "usage: velmora-publish verify FEED [--public-key KEY]... [--root-public-key KEY]\n"
       "                              [--warn-days DAYS] [--json]\n"
       "  Checks what a player of each platform the feed serves gets. Status 1 on any failure.\n"},
      {"keys",
       "usage: velmora-publish keys FEED --root ROOT_SECRET_KEY_FILE [--add KEY]... "
       "[--remove KEY]...\n"
       "                            --expires RFC3339 [--force] [--dry-run]\n"
       "  Publishes the key list signed by the root key. --force: remove a key that signed a\n"
       "  listed release.\n"},
  };
  return texts;
}

std::string usage_text() {
  std::string text;
  for (const char* command : {"keygen", "add", "rollout", "revert", "versions", "verify", "keys"}) {
    text += usages().at(command);
  }
  return text +
         "       velmora-publish --version | --help | COMMAND --help\n"
         "exit status: 0 done (verify: no check failed), 1 failed or refused, 2 usage\n";
}

struct Failure {
  std::string text;
};

// A command line that is not the command's: status 2 with its usage.
struct Usage {
  std::string text;
};

// The command line after the command word: positional arguments and "--name value" options.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;
  std::map<std::string, std::vector<std::string>> repeated;
  std::vector<std::string> flags;

  std::string required(const std::string& name) const {
    auto it = named.find(name);
    if (it == named.end()) throw Usage{"--" + name + " is missing"};
    return it->second;
  }
  bool flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
  }
  std::vector<std::string> all(const std::string& name) const {
    auto it = repeated.find(name);
    return it == repeated.end() ? std::vector<std::string>{} : it->second;
  }
  std::string value_or(const std::string& name, std::string fallback) const {
    auto it = named.find(name);
    return it == named.end() ? fallback : it->second;
  }
};

// `repeatable` options may be given more than once; the others at most once. `switches` take no
// value.
Options read_options(int argc, char** argv, const std::vector<std::string>& allowed,
                     const std::vector<std::string>& repeatable = {},
                     const std::vector<std::string>& switches = {}) {
  Options options;
  const auto among = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      options.positional.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    if (among(switches, name)) {
      options.flags.push_back(name);
      continue;
    }
    if (!among(allowed, name) && !among(repeatable, name)) throw Usage{"unknown option " + arg};
    if (i + 1 >= argc) throw Usage{arg + " needs a value"};
    if (among(repeatable, name)) {
      options.repeated[name].emplace_back(argv[i + 1]);
    } else if (!options.named.emplace(name, argv[i + 1]).second) {
      throw Usage{arg + " is given twice"};
    }
    ++i;
  }
  return options;
}

// What long work is doing now, on standard error (standard output is the result's).
void progress(const std::string& text) {
  std::cerr << "velmora-publish: " << text << "\n" << std::flush;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` to `path` through a temporary file next to it and a rename, so a reader sees
// the old file or the whole new one.
void replace_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw Failure{"cannot write " + temporary.string()};
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) throw Failure{"cannot rename " + temporary.string() + ": " + ec.message()};
}

// Creates `path` with `mode` (the owner's alone for a secret key); an existing file is never
// replaced.
void create_new(const fs::path& path, const std::string& text, int mode) {
#ifdef _WIN32
  const int fd = ::_open(path.string().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
  (void)mode;
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
#endif
  if (fd < 0) throw Failure{"cannot create " + path.string() + " (it must not exist yet)"};
#ifdef _WIN32
  const bool written = ::_write(fd, text.data(), static_cast<unsigned>(text.size())) ==
                       static_cast<int>(text.size());
  ::_close(fd);
#else
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
#endif
  if (!written) throw Failure{"cannot write " + path.string()};
}

sign::Hash hash_file(const fs::path& path) {
  auto hash = velmora::publish::hash_of(path);
  if (!hash) throw Failure{"cannot read " + path.string()};
  return *hash;
}

json read_versions(const fs::path& feed) {
  if (!fs::exists(publish::version_list_path(feed))) return json::array();
  try {
    return json::parse(read_file(publish::version_list_path(feed))).at("data");
  } catch (const json::exception& e) {
    throw Failure{"the version list " + publish::version_list_path(feed).string() +
                  " is not valid: " + e.what()};
  }
}

// A tag fit to name a release's folder: printable ASCII without spaces or slashes.
void check_tag(const std::string& tag) {
  if (!sign::valid_tag(tag) || tag == "." || tag == ".." ||
      tag.find_first_of("/\\") != std::string::npos) {
    throw Failure{"the tag must be printable ASCII without spaces or slashes"};
  }
}

// The current time as RFC 3339 in UTC, to the second, with an upper-case "Z".
std::string now_text() {
  // The log's stamp without its milliseconds.
  std::string text = velmora::support::log::timestamp(std::chrono::system_clock::now());
  return text.substr(0, text.find('.')) + "Z";
}

// An --expires value: an RFC 3339 date-time in the future.
std::string future_time(const std::string& text) {
  const auto time = velmora::support::DateTime::parse_rfc3339(text);
  if (!time ||
      !sign::KeyListComment::parse(sign::KeyListComment{.serial = 1, .expires = text}.text())) {
    throw Failure{"--expires must be an RFC 3339 date-time with \"T\" and an upper-case \"Z\""};
  }
  if (time->instant().seconds <= std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) {
    throw Failure{"--expires must lie in the future"};
  }
  return text;
}

// The expiry of the version list's signature: --expires, or 30 days from now.
std::string versions_expiry(const Options& options) {
  if (options.named.contains("expires")) return future_time(options.required("expires"));
  std::string text =
      velmora::support::log::timestamp(std::chrono::system_clock::now() + std::chrono::days(30));
  return text.substr(0, text.find('.')) + "Z";
}

// Signs the feed's version list as it is with `key`, expiring at `expires`: serial one above that
// of the signature beside it (1 without one that reads). Returns the serial.
std::uint64_t sign_versions(const fs::path& feed, const sign::SecretKey& key,
                            const std::string& expires) {
  const fs::path list = publish::version_list_path(feed);
  const fs::path signature_path = publish::signature_path(list);
  std::uint64_t serial = 1;
  if (fs::exists(signature_path)) {
    auto old = sign::Signature::parse(read_file(signature_path));
    if (old) {
      auto comment = sign::VersionListComment::parse(old->trusted_comment);
      if (comment) serial = comment->serial + 1;
    }
  }
  const sign::VersionListComment comment{.serial = serial, .expires = expires};
  const sign::Signature signature =
      sign::sign(key, hash_file(list), comment.text(),
                 "version list from velmora-publish secret key " + sign::key_id_text(key.id));
  replace_file(signature_path, signature.file_text());
  return serial;
}

// Writes the feed's version list holding `versions` and signs it with `key` (see
// `sign_versions`). Without a key the signature beside it, which no longer matches, stays (its
// serial is what the next one raises) and builds with a root key refuse the list until it is
// signed again.
void write_versions(const fs::path& feed, const json& versions, const sign::SecretKey* key,
                    const std::string& expires) {
  replace_file(publish::version_list_path(feed), json{{"data", versions}}.dump(2) + "\n");
  if (key != nullptr) {
    sign_versions(feed, *key, expires);
  } else if (fs::exists(publish::signature_path(publish::version_list_path(feed)))) {
    progress(
        "the version list's signature no longer matches: sign it with velmora-publish "
        "versions FEED --key KEY --expires TIME (builds with a root key refuse it until then)");
  }
}

// A rollout fraction from the command line: a number from 0 (halted) to 1 (every player).
double read_fraction(const std::string& text) {
  std::size_t used = 0;
  double fraction = -1;
  try {
    fraction = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !(fraction >= 0 && fraction <= 1)) {
    throw Failure{"the rollout fraction must be a number from 0 to 1"};
  }
  return fraction;
}

// `entry` offered to `fraction` of installs: 1 leaves no "rollout" member, as for every player.
void set_rollout(json& entry, double fraction) {
  if (fraction >= 1) {
    entry.erase("rollout");
  } else {
    entry["rollout"] = fraction;
  }
}

std::string share_text(double fraction) {
  if (fraction <= 0) return "halted: no new install takes it, none that has it goes back";
  char share[32];
  std::snprintf(share, sizeof share, "%g%%", 100.0 * fraction);
  return std::string("offered to ") + share + " of installs";
}

int keygen(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"keygen takes one secret key file"};
  const fs::path secret_path = options.positional[0];
  const std::optional<fs::path> public_path =
      options.named.contains("public-key") ? std::optional<fs::path>(options.named.at("public-key"))
                                           : std::nullopt;
  // Both files checked before either is made, so that a refusal leaves no half of a pair.
  for (const auto& path : {std::optional<fs::path>(secret_path), public_path}) {
    std::error_code ec;
    if (path && (fs::exists(*path, ec) || fs::is_symlink(*path, ec))) {
      throw Failure{path->string() + " exists already: keygen never replaces a file"};
    }
  }
  const sign::SecretKey secret = sign::SecretKey::generate();
  const sign::PublicKey pub = secret.public_key();
  create_new(secret_path, secret.file_text(), 0600);
  if (public_path) create_new(*public_path, pub.file_text(), 0644);
  std::cout << pub.encoded() << "\n";
  return 0;
}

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

// Offers a listed release to another share of installs; the list is rewritten through a
// temporary file and a rename. Raising the share never withdraws it from an install that has it,
// nor does lowering it: an updater keeps a listed release newer than the one it is offered.
int rollout(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"rollout takes one feed folder"};
  const fs::path feed = options.positional[0];
  const std::string tag = options.required("tag");
  const double fraction = read_fraction(options.required("fraction"));
  std::optional<sign::SecretKey> secret;
  if (options.named.contains("key")) {
    auto read = sign::SecretKey::parse(read_file(options.required("key")));
    if (!read) throw Failure{read.error()};
    secret = std::move(*read);
  }
  const std::string expires = versions_expiry(options);
  json versions = read_versions(feed);
  bool found = false;
  for (json& entry : versions) {
    if (entry.is_object() && entry.value("tag", json()) == json(tag)) {
      set_rollout(entry, fraction);
      found = true;
    }
  }
  if (!found) throw Failure{"the version list names no release " + tag};
  if (options.flag("dry-run")) {
    std::cout << "dry run, nothing changed; rollout would leave " << tag << " "
              << share_text(fraction) << "\n";
    return 0;
  }
  write_versions(feed, versions, secret ? &*secret : nullptr, expires);
  std::cout << tag << " " << share_text(fraction) << "\n";
  return 0;
}

// Signs the package written to `temporary` for `release` (its size taken from the file), moves
// it to `package` and writes its signature beside it.
void place_signed(const fs::path& temporary, const fs::path& package, sign::ReleaseComment release,
                  const sign::SecretKey& secret) {
  release.size = fs::file_size(temporary);
  const sign::Signature signature =
      sign::sign(secret, hash_file(temporary), release.text(),
                 "signature from velmora-publish secret key " + sign::key_id_text(secret.id));
  fs::rename(temporary, package);
  replace_file(publish::signature_path(package), signature.file_text());
}

// Lists `release` last in the feed's version list, offered to every install, in place of any
// entry of its tag.
void list_release(const fs::path& feed, const sign::ReleaseComment& release,
                  const sign::SecretKey& key, const std::string& expires) {
  json versions = json::array();
  for (const auto& entry : read_versions(feed)) {
    if (!entry.is_object() || entry.value("tag", json()) != json(release.tag)) {
      versions.push_back(entry);
    }
  }
  versions.push_back({{"tag", release.tag}, {"created_at", release.created_at}});
  write_versions(feed, versions, &key, expires);
}

// Publishes the packages of the listed release `--from` again as the new release `--tag`, newer
// than every listed one: the way back from a bad release. A build with a key never installs an
// older release, so the good content must come as a newer one; every install then takes it.
int revert(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"revert takes one feed folder"};
  const fs::path feed = options.positional[0];
  const std::string from = options.required("from");
  const std::string created_at = options.value_or("created-at", now_text());
  sign::ReleaseComment release{
      .tag = options.required("tag"), .created_at = created_at, .platform = "linux", .size = 0};
  check_tag(release.tag);
  if (!sign::ReleaseComment::parse(release.text())) {
    throw Failure{"--created-at must be an RFC 3339 date-time with \"T\" and an upper-case \"Z\""};
  }
  auto secret = sign::SecretKey::parse(read_file(options.required("key")));
  if (!secret) throw Failure{secret.error()};
  const std::string expires = versions_expiry(options);
  const auto time = velmora::support::DateTime::parse_rfc3339(created_at);
  bool listed = false;
  for (const auto& entry : read_versions(feed)) {
    if (!entry.is_object()) continue;
    if (entry.value("tag", json()) == json(from)) listed = true;
    if (entry.value("tag", json()) == json(release.tag)) {
      throw Failure{"the version list names " + release.tag + " already: choose a new tag"};
    }
    const auto other = velmora::support::DateTime::parse_rfc3339(entry.value("created_at", ""));
    if (other && !(*other < *time)) {
      throw Failure{"--created-at must be later than every listed release's (" +
                    entry.value("tag", "") + " is of " + entry.value("created_at", "") + ")"};
    }
  }
  if (!listed) throw Failure{"the version list names no release " + from};
  bool copied = false;
  for (const std::string platform : publish::kPlatforms) {
    const fs::path old = publish::package_path(feed, from, platform);
    if (!fs::exists(old)) continue;
    release.platform = platform;
    const fs::path package = publish::package_path(feed, release.tag, platform);
    const fs::path temporary = package.string() + ".tmp";
    fs::create_directories(package.parent_path());
    fs::copy_file(old, temporary, fs::copy_options::overwrite_existing);
    place_signed(temporary, package, release, *secret);
    std::cout << package.string() << "\n";
    copied = true;
  }
  if (!copied) throw Failure{"the feed holds no package of " + from};
  list_release(feed, release, *secret, expires);
  return 0;
}

int verify(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"verify takes one feed folder"};
  publish::VerifyRequest request{.feed = options.positional[0],
                                 .public_keys = options.all("public-key"),
                                 .root_key = std::nullopt,
                                 .warn_days = 30,
                                 .json = options.flag("json")};
  if (options.named.contains("root-public-key")) {
    request.root_key = options.named.at("root-public-key");
  }
  if (request.public_keys.empty() && !request.root_key) {
    throw Usage{"verify needs --public-key or --root-public-key"};
  }
  if (options.named.contains("warn-days")) {
    const std::string& days = options.named.at("warn-days");
    if (days.empty() || days.size() > 5 ||
        !std::ranges::all_of(days, [](char c) { return c >= '0' && c <= '9'; })) {
      throw Usage{"--warn-days takes a number of days"};
    }
    request.warn_days = std::stoi(days);
  }
  return publish::verify(request);
}

// A public key named on the command line: a key file, the one-line form, or (to remove one) the
// 16 hexadecimal digits of a key ID as minisign shows it.
std::expected<sign::PublicKey, std::string> named_key(const std::string& text) {
  return sign::PublicKey::parse(fs::exists(text) ? read_file(text) : text);
}

// The listed releases (with their platforms) whose package `id` signed.
std::vector<std::string> signed_by(const fs::path& feed, const sign::KeyId& id) {
  std::vector<std::string> releases;
  auto listed = publish::read_listed(feed);
  if (!listed) throw Failure{listed.error()};
  for (const publish::Listed& release : *listed) {
    for (const std::string platform : publish::kPlatforms) {
      if (publish::signer_of(publish::package_path(feed, release.tag, platform)) == id) {
        releases.push_back(release.tag + " (" + platform + ")");
      }
    }
  }
  return releases;
}

// The key list of a feed and the root key's signature of it: published through a temporary file
// and a rename each, the list first. The old list must be the same root key's; its serial is
// raised by one (the first list has serial 1).
int keys(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"keys takes one feed folder"};
  const fs::path feed = options.positional[0];
  const fs::path list_path = publish::key_list_path(feed);
  const fs::path signature_path = publish::signature_path(list_path);
  auto root = sign::SecretKey::parse(read_file(options.required("root")));
  if (!root) throw Failure{root.error()};
  const sign::PublicKey root_public = root->public_key();

  std::vector<sign::PublicKey> list;
  std::uint64_t serial = 1;
  if (fs::exists(list_path) || fs::exists(signature_path)) {
    auto signature = sign::Signature::parse(read_file(signature_path));
    auto old = signature ? sign::verify_key_list(root_public, *signature, read_file(list_path))
                         : std::unexpected(
                               "has a signature file that is not a minisign "
                               "signature: " +
                               signature.error());
    if (!old) {
      const std::string signer = signature && signature->key_id != root->id
                                     ? " (it is signed by key " +
                                           sign::key_id_text(signature->key_id) + ", --root is " +
                                           sign::key_id_text(root->id) + ")"
                                     : "";
      throw Failure{"the key list " + list_path.string() + " " + old.error() + signer +
                    ": check that --root is the feed's root key, the one whose public key the "
                    "updater is built with (VELMORA_ROOT_PUBLIC_KEY); a list under another "
                    "root key is refused by every updater built with this one"};
    }
    if (old->serial == std::numeric_limits<std::uint64_t>::max()) {
      throw Failure{
          "the key list's serial is at its maximum: no newer list can follow it under "
          "this root key"};
    }
    list = std::move(old->keys);
    serial = old->serial + 1;
  }
  const auto listed = [&list](const sign::KeyId& id) {
    return std::find_if(list.begin(), list.end(),
                        [&id](const sign::PublicKey& k) { return k.id == id; });
  };
  for (const std::string& text : options.all("remove")) {
    std::optional<sign::KeyId> id;
    if (auto key = named_key(text)) {
      id = key->id;
    } else {
      for (const sign::PublicKey& k : list) {
        if (sign::key_id_text(k.id) == text) id = k.id;
      }
    }
    if (!id || listed(*id) == list.end()) throw Failure{"the list names no key " + text};
    if (auto releases = signed_by(feed, *id); !releases.empty() && !options.flag("force")) {
      std::string names;
      for (const std::string& release : releases) names += " " + release;
      throw Failure{"key " + sign::key_id_text(*id) + " signed the listed" + names +
                    ": players are refused these once it is off the list; sign them again with " +
                    "a listed key first (add --key), or give --force to mean it"};
    }
    list.erase(listed(*id));
  }
  for (const std::string& text : options.all("add")) {
    auto key = named_key(text);
    if (!key) throw Failure{"--add " + text + ": " + key.error()};
    if (key->id == root_public.id) throw Failure{"the root key signs the key list only"};
    if (listed(key->id) != list.end()) {
      throw Failure{"the list names key " + sign::key_id_text(key->id) + " already"};
    }
    list.push_back(*key);
  }
  if (list.empty()) throw Failure{"the list would name no key"};

  const sign::KeyListComment comment{.serial = serial,
                                     .expires = future_time(options.required("expires"))};
  const bool dry_run = options.flag("dry-run");
  if (!dry_run) {
    const std::string text = sign::key_list_text(list);
    sign::Hasher hasher;
    hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    const sign::Signature signature =
        sign::sign(*root, hasher.finish(), comment.text(),
                   "key list from velmora-publish root key " + sign::key_id_text(root->id));
    replace_file(list_path, text);
    replace_file(signature_path, signature.file_text());
  }
  std::cout << (dry_run ? "dry run, nothing changed; keys would publish serial " : "serial ")
            << serial << ", expires " << comment.expires << ":";
  for (const sign::PublicKey& key : list) std::cout << " " << sign::key_id_text(key.id);
  std::cout << "\n";
  return 0;
}

// Signs the version list as it is again, for a scheduled job that keeps it from expiring.
int versions(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"versions takes one feed folder"};
  const fs::path feed = options.positional[0];
  auto secret = sign::SecretKey::parse(read_file(options.required("key")));
  if (!secret) throw Failure{secret.error()};
  const std::string expires = future_time(options.required("expires"));
  if (!fs::exists(publish::version_list_path(feed))) throw Failure{"the feed has no version list"};
  const std::uint64_t serial = sign_versions(feed, *secret, expires);
  std::cout << "version list serial " << serial << ", expires " << expires << "\n";
  return 0;
}

Options command_options(const std::string& command, int argc, char** argv) {
  if (command == "keygen") return read_options(argc, argv, {"public-key"});
  if (command == "add") {
    return read_options(argc, argv,
                        {"tag", "created-at", "client", "key", "platform", "rollout", "expires"},
                        {}, {"replace", "partial", "dry-run", "json"});
  }
  if (command == "rollout") {
    return read_options(argc, argv, {"tag", "fraction", "key", "expires"}, {}, {"dry-run"});
  }
  if (command == "revert") {
    return read_options(argc, argv, {"tag", "from", "created-at", "key", "expires"});
  }
  if (command == "versions") return read_options(argc, argv, {"key", "expires"});
  if (command == "verify") {
    return read_options(argc, argv, {"root-public-key", "warn-days"}, {"public-key"}, {"json"});
  }
  return read_options(argc, argv, {"root", "expires"}, {"add", "remove"}, {"force", "dry-run"});
}

int run_command(const std::string& command, const Options& options) {
  if (command == "keygen") return keygen(options);
  if (command == "add") return add(options);
  if (command == "rollout") return rollout(options);
  if (command == "revert") return revert(options);
  if (command == "verify") return verify(options);
  if (command == "versions") return versions(options);
  return keys(options);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << usage_text();
    return 0;
  }
  if (command == "--version") {
    std::cout << "velmora-publish " << VELMORA_PUBLISH_VERSION << "\n";
    return 0;
  }
  if (!usages().contains(command)) {
    std::cerr << (command.empty() ? "" : "velmora-publish: unknown command " + command + "\n")
              << usage_text();
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << usages().at(command);
      return 0;
    }
  }
  try {
    return run_command(command, command_options(command, argc, argv));
  } catch (const Usage& usage) {
    std::cerr << "velmora-publish: " << usage.text << "\n" << usages().at(command);
    return 2;
  } catch (const Failure& failure) {
    std::cerr << "velmora-publish: " << failure.text << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "velmora-publish: " << e.what() << "\n";
    return 1;
  }
}
