// velmora-publish: what a studio runs to publish signed releases.
//
//   velmora-publish keygen SECRET_KEY_FILE [--public-key FILE]
//   velmora-publish add FEED --tag TAG --created-at RFC3339 --client DIR --key SECRET_KEY_FILE
//                       [--platform linux|windows]
//   velmora-publish rollout FEED --tag TAG --fraction FRACTION
//   velmora-publish revert FEED --tag NEW_TAG --from OLD_TAG --key SECRET_KEY_FILE
//                          [--created-at RFC3339]
//   velmora-publish verify FEED --public-key KEY
//   velmora-publish keys FEED --root ROOT_SECRET_KEY_FILE [--add KEY]... [--remove KEY]...
//                        --expires RFC3339
//
// A feed is a folder that a static web server serves: the version list at
// v1/client/latestVersions/release, each package at packages/TAG/velmora-PLATFORM.zip and its
// minisign signature next to it (".minisig"), and the key list signed by the root key at
// packages/keys and packages/keys.minisig.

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
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "logic/fetch/delta.h"
#include "logic/sign/key_list.h"
#include "logic/sign/minisign.h"
#include "logic/sign/release_comment.h"
#include "package.h"
#include "support/datetime.h"
#include "support/log.h"

namespace {

namespace fs = std::filesystem;
namespace sign = velmora::logic::sign;
using nlohmann::json;

constexpr const char* kUsage =
    "usage: velmora-publish keygen SECRET_KEY_FILE [--public-key FILE]\n"
    "       velmora-publish add FEED --tag TAG --created-at RFC3339 --client DIR "
    "--key SECRET_KEY_FILE [--platform linux|windows] [--rollout FRACTION]\n"
    "       velmora-publish rollout FEED --tag TAG --fraction FRACTION\n"
    "       velmora-publish revert FEED --tag NEW_TAG --from OLD_TAG --key SECRET_KEY_FILE "
    "[--created-at RFC3339]\n"
    "       velmora-publish verify FEED --public-key KEY\n"
    "       velmora-publish keys FEED --root ROOT_SECRET_KEY_FILE [--add KEY]... [--remove KEY]... "
    "--expires RFC3339\n";

struct Failure {
  std::string text;
};

// The command line after the command word: positional arguments and "--name value" options.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;
  std::map<std::string, std::vector<std::string>> repeated;

  std::string required(const std::string& name) const {
    auto it = named.find(name);
    if (it == named.end()) throw Failure{"--" + name + " is missing"};
    return it->second;
  }
  std::string value_or(const std::string& name, std::string fallback) const {
    auto it = named.find(name);
    return it == named.end() ? fallback : it->second;
  }
};

// `repeatable` options may be given more than once; the others at most once.
Options read_options(int argc, char** argv, const std::vector<std::string>& allowed,
                     const std::vector<std::string>& repeatable = {}) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      options.positional.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    const bool repeats = std::find(repeatable.begin(), repeatable.end(), name) != repeatable.end();
    if (i + 1 < argc && repeats) {
      options.repeated[name].emplace_back(argv[i + 1]);
    } else if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() || i + 1 >= argc ||
               !options.named.emplace(name, argv[i + 1]).second) {
      throw Failure{"unexpected or incomplete option " + arg};
    }
    ++i;
  }
  return options;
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

// Creates `path` readable and writable by its owner alone; an existing file is not replaced.
void write_secret(const fs::path& path, const std::string& text) {
#ifdef _WIN32
  const int fd = ::_open(path.string().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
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
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  sign::Hasher hasher;
  std::vector<char> buffer(1 << 16);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()),
                   static_cast<std::size_t>(in.gcount())});
  }
  return hasher.finish();
}

fs::path version_list(const fs::path& feed) {
  return feed / "v1" / "client" / "latestVersions" / "release";
}

fs::path package_path(const fs::path& feed, const std::string& tag, const std::string& platform) {
  return feed / "packages" / tag / ("velmora-" + platform + ".zip");
}

json read_versions(const fs::path& feed) {
  if (!fs::exists(version_list(feed))) return json::array();
  try {
    return json::parse(read_file(version_list(feed))).at("data");
  } catch (const json::exception& e) {
    throw Failure{"the version list " + version_list(feed).string() + " is not valid: " + e.what()};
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

// Writes the feed's version list holding `versions`.
void write_versions(const fs::path& feed, const json& versions) {
  replace_file(version_list(feed), json{{"data", versions}}.dump(2) + "\n");
}

// A rollout fraction from the command line: a number in (0, 1].
double read_fraction(const std::string& text) {
  std::size_t used = 0;
  double fraction = 0;
  try {
    fraction = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !(fraction > 0 && fraction <= 1)) {
    throw Failure{"the rollout fraction must be a number above 0 and at most 1"};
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

int keygen(const Options& options) {
  if (options.positional.size() != 1) throw Failure{"keygen takes one secret key file"};
  const sign::SecretKey secret = sign::SecretKey::generate();
  const sign::PublicKey pub = secret.public_key();
  write_secret(options.positional[0], secret.file_text());
  if (auto it = options.named.find("public-key"); it != options.named.end()) {
    replace_file(it->second, pub.file_text());
  }
  std::cout << pub.encoded() << "\n";
  return 0;
}

// What a player with the `previous` release, whose package is `old`, downloads of `package`.
void print_delta(const std::string& previous, const fs::path& old, const fs::path& package) {
  if (!fs::exists(old)) return;
  auto estimate = velmora::logic::estimate_delta(old, package);
  if (!estimate) {
    std::cout << "a player with " << previous << " downloads the whole package ("
              << estimate.error() << ")\n";
    return;
  }
  char share[32];
  std::snprintf(
      share, sizeof share, "%.1f",
      100.0 * static_cast<double>(estimate->fetched) / static_cast<double>(estimate->size));
  std::cout << "a player with " << previous << " downloads " << estimate->fetched << " of "
            << estimate->size << " bytes (" << share << "%) in " << estimate->requests
            << " requests, " << estimate->round_trips << " round trips one after another\n";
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
  replace_file(package.string() + ".minisig", signature.file_text());
}

// Lists `release` last in the feed's version list, offered to `fraction` of installs, in place of
// any entry of its tag. Returns the tag listed last before it, if any.
std::optional<std::string> list_release(const fs::path& feed, const sign::ReleaseComment& release,
                                        double fraction) {
  json versions = json::array();
  std::optional<std::string> previous;
  for (const auto& entry : read_versions(feed)) {
    if (!entry.is_object() || entry.value("tag", json()) != json(release.tag)) {
      versions.push_back(entry);
      if (entry.is_object() && entry.value("tag", json()).is_string()) {
        previous = entry.at("tag").get<std::string>();
      }
    }
  }
  json listed = {{"tag", release.tag}, {"created_at", release.created_at}};
  set_rollout(listed, fraction);
  versions.push_back(std::move(listed));
  write_versions(feed, versions);
  return previous;
}

int add(const Options& options) {
  if (options.positional.size() != 1) throw Failure{"add takes one feed folder"};
  const fs::path feed = options.positional[0];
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
  const double fraction = read_fraction(options.value_or("rollout", "1"));

  // The package, then its signature, then the list that names it: a server never lists a
  // release whose files are not all there.
  const fs::path package = package_path(feed, release.tag, release.platform);
  const fs::path temporary = package.string() + ".tmp";
  fs::create_directories(package.parent_path());
  if (auto written = velmora::publish::write_package(options.required("client"), temporary,
                                                     release.platform == "windows"
                                                         ? velmora::logic::NameRules::Windows
                                                         : velmora::logic::NameRules::Portable);
      !written) {
    throw Failure{written.error()};
  }
  place_signed(temporary, package, release, *secret);
  const std::optional<std::string> previous = list_release(feed, release, fraction);
  std::cout << package.string() << "\n";
  if (previous) print_delta(*previous, package_path(feed, *previous, release.platform), package);
  return 0;
}

// Offers a listed release to another share of installs; the list is rewritten through a
// temporary file and a rename. Neither raising nor lowering the share withdraws it from an install
// that has it: the updater keeps an installed release offered to itself, so lowering a share only
// holds the release back from installs that do not have it yet.
int rollout(const Options& options) {
  if (options.positional.size() != 1) throw Failure{"rollout takes one feed folder"};
  const fs::path feed = options.positional[0];
  const std::string tag = options.required("tag");
  const double fraction = read_fraction(options.required("fraction"));
  json versions = read_versions(feed);
  bool found = false;
  for (json& entry : versions) {
    if (entry.is_object() && entry.value("tag", json()) == json(tag)) {
      set_rollout(entry, fraction);
      found = true;
    }
  }
  if (!found) throw Failure{"the version list names no release " + tag};
  write_versions(feed, versions);
  return 0;
}

// Publishes the packages of the listed release `--from` again as the new release `--tag`, newer
// than every listed one: the way back from a bad release. A build with a key never installs an
// older release, so the good content must come as a newer one; every install then takes it.
int revert(const Options& options) {
  if (options.positional.size() != 1) throw Failure{"revert takes one feed folder"};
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
  for (const std::string platform : {"linux", "windows"}) {
    const fs::path old = package_path(feed, from, platform);
    if (!fs::exists(old)) continue;
    release.platform = platform;
    const fs::path package = package_path(feed, release.tag, platform);
    const fs::path temporary = package.string() + ".tmp";
    fs::create_directories(package.parent_path());
    fs::copy_file(old, temporary, fs::copy_options::overwrite_existing);
    place_signed(temporary, package, release, *secret);
    std::cout << package.string() << "\n";
    copied = true;
  }
  if (!copied) throw Failure{"the feed holds no package of " + from};
  list_release(feed, release, 1);
  return 0;
}

int verify(const Options& options) {
  if (options.positional.size() != 1) throw Failure{"verify takes one feed folder"};
  const fs::path feed = options.positional[0];
  const std::string key_text = options.required("public-key");
  auto key = sign::PublicKey::parse(fs::exists(key_text) ? read_file(key_text) : key_text);
  if (!key) throw Failure{key.error()};

  int failures = 0;
  const auto report = [&failures](const std::string& what, const std::string& problem) {
    if (problem.empty()) {
      std::cout << "ok " << what << "\n";
    } else {
      std::cout << "FAILED " << what << ": " << problem << "\n";
      ++failures;
    }
  };
  for (const auto& entry : read_versions(feed)) {
    const std::string tag = entry.value("tag", "");
    const std::string created_text = entry.value("created_at", "");
    const auto created_at = velmora::support::DateTime::parse_rfc3339(created_text);
    if (!created_at) {
      report(tag, "its created_at \"" + created_text + "\" is not an RFC 3339 date-time");
      continue;
    }
    bool found = false;
    for (const std::string platform : {"linux", "windows"}) {
      const fs::path package = package_path(feed, tag, platform);
      if (!fs::exists(package)) continue;
      found = true;
      const std::string what = tag + " " + platform;
      auto signature = fs::exists(package.string() + ".minisig")
                           ? sign::Signature::parse(read_file(package.string() + ".minisig"))
                           : std::unexpected(std::string("there is no signature file"));
      if (!signature) {
        report(what, "the signature: " + signature.error());
        continue;
      }
      auto release = sign::verify_release(*key, *signature, tag, *created_at, platform);
      if (!release) {
        report(what, release.error());
      } else if (fs::file_size(package) != release->size) {
        report(what, "the package is " + std::to_string(fs::file_size(package)) +
                         " bytes, not the signed " + std::to_string(release->size));
      } else if (!sign::verify_hash(*key, *signature, hash_file(package))) {
        report(what, "the package does not match its signature");
      } else {
        report(what, "");
      }
    }
    if (!found) report(tag, "no package");
  }
  return failures == 0 ? 0 : 1;
}

// A public key named on the command line: a key file, the one-line form, or (to remove one) the
// 16 hexadecimal digits of a key ID as minisign shows it.
std::expected<sign::PublicKey, std::string> named_key(const std::string& text) {
  return sign::PublicKey::parse(fs::exists(text) ? read_file(text) : text);
}

// The key list of a feed and the root key's signature of it: published through a temporary file
// and a rename each, the list first. The old list must be the same root key's; its serial is
// raised by one (the first list has serial 1).
int keys(const Options& options) {
  if (options.positional.size() != 1) throw Failure{"keys takes one feed folder"};
  const fs::path list_path = fs::path(options.positional[0]) / "packages" / "keys";
  const fs::path signature_path = list_path.string() + ".minisig";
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
      throw Failure{"the key list " + list_path.string() + " " + old.error() +
                    "; a list under another root key starts anew: move the old files away"};
    }
    list = std::move(old->keys);
    serial = old->serial + 1;
  }
  const auto listed = [&list](const sign::KeyId& id) {
    return std::find_if(list.begin(), list.end(),
                        [&id](const sign::PublicKey& k) { return k.id == id; });
  };
  const auto repeated = [&options](const std::string& name) {
    auto it = options.repeated.find(name);
    return it == options.repeated.end() ? std::vector<std::string>{} : it->second;
  };
  for (const std::string& text : repeated("remove")) {
    std::optional<sign::KeyId> id;
    if (auto key = named_key(text)) {
      id = key->id;
    } else {
      for (const sign::PublicKey& k : list) {
        if (sign::key_id_text(k.id) == text) id = k.id;
      }
    }
    if (!id || listed(*id) == list.end()) throw Failure{"the list names no key " + text};
    list.erase(listed(*id));
  }
  for (const std::string& text : repeated("add")) {
    auto key = named_key(text);
    if (!key) throw Failure{"--add " + text + ": " + key.error()};
    if (key->id == root_public.id) throw Failure{"the root key signs the key list only"};
    if (listed(key->id) != list.end()) {
      throw Failure{"the list names key " + sign::key_id_text(key->id) + " already"};
    }
    list.push_back(*key);
  }
  if (list.empty()) throw Failure{"the list would name no key"};

  const sign::KeyListComment comment{.serial = serial, .expires = options.required("expires")};
  auto expires = sign::KeyListComment::parse(comment.text());
  if (!expires) {
    throw Failure{"--expires must be an RFC 3339 date-time with \"T\" and an upper-case \"Z\""};
  }
  if (velmora::support::DateTime::parse_rfc3339(comment.expires)->instant().seconds <=
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count()) {
    throw Failure{"--expires must lie in the future"};
  }
  const std::string text = sign::key_list_text(list);
  sign::Hasher hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  const sign::Signature signature =
      sign::sign(*root, hasher.finish(), comment.text(),
                 "key list from velmora-publish root key " + sign::key_id_text(root->id));
  replace_file(list_path, text);
  replace_file(signature_path, signature.file_text());
  std::cout << "serial " << serial << ", expires " << comment.expires << ":";
  for (const sign::PublicKey& key : list) std::cout << " " << sign::key_id_text(key.id);
  std::cout << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "keygen") return keygen(read_options(argc, argv, {"public-key"}));
    if (command == "add") {
      return add(
          read_options(argc, argv, {"tag", "created-at", "client", "key", "platform", "rollout"}));
    }
    if (command == "rollout") return rollout(read_options(argc, argv, {"tag", "fraction"}));
    if (command == "revert") {
      return revert(read_options(argc, argv, {"tag", "from", "created-at", "key"}));
    }
    if (command == "verify") return verify(read_options(argc, argv, {"public-key"}));
    if (command == "keys") {
      return keys(read_options(argc, argv, {"root", "expires"}, {"add", "remove"}));
    }
    std::cerr << kUsage;
    return 2;
  } catch (const Failure& failure) {
    std::cerr << "velmora-publish: " << failure.text << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "velmora-publish: " << e.what() << "\n";
    return 1;
  }
}
