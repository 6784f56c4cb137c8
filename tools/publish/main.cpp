// velmora-publish: what a studio runs to publish signed releases.
//
//   velmora-publish keygen | add | rollout | revert | versions | verify | keys ...
//   (usages() in command_line.cpp; COMMAND --help)
//
// Exit status: 0 done, 1 a failure or a refusal (verify: a check failed), 2 a command line that is
// not the command's. Results go to standard output, progress and failures to standard error.
//
// A feed is a folder that a static web server serves: the version list at
// v1/client/latestVersions/release, each package at packages/TAG/velmora-PLATFORM.zip and its
// minisign signature next to it (".minisig"), the version list's signature beside it (by the
// release key, dated: builds with a root key refuse a list that expired), and the key list signed
// by the root key at packages/keys and packages/keys.minisig.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "feed.h"
#include "feed_write.h"
#include "sign/minisign.h"
#include "sign/release_comment.h"
#include "support/datetime.h"
#include "verify.h"

namespace {

namespace fs = std::filesystem;
namespace sign = velmora::logic::sign;
namespace publish = velmora::publish;
using nlohmann::json;
using publish::Failure;
using publish::Options;
using publish::Usage;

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
  publish::create_new(secret_path, secret.file_text(), 0600);
  if (public_path) publish::create_new(*public_path, pub.file_text(), 0644);
  std::cout << pub.encoded() << "\n";
  return 0;
}

// Offers a listed release to another share of installs; the list is rewritten through a
// temporary file and a rename. Raising the share never withdraws it from an install that has it,
// nor does lowering it: an updater keeps a listed release newer than the one it is offered.
int rollout(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"rollout takes one feed folder"};
  const fs::path feed = options.positional[0];
  const std::string tag = options.required("tag");
  const double fraction = publish::read_fraction(options.required("fraction"));
  std::optional<sign::SecretKey> secret;
  if (options.named.contains("key")) {
    auto read = sign::SecretKey::parse(publish::read_file(options.required("key")));
    if (!read) throw Failure{read.error()};
    secret = std::move(*read);
  }
  const std::string expires = publish::versions_expiry(options);
  json versions = publish::read_versions(feed);
  bool found = false;
  for (json& entry : versions) {
    if (entry.is_object() && entry.value("tag", json()) == json(tag)) {
      publish::set_rollout(entry, fraction);
      found = true;
    }
  }
  if (!found) throw Failure{"the version list names no release " + tag};
  if (options.flag("dry-run")) {
    std::cout << "dry run, nothing changed; rollout would leave " << tag << " "
              << publish::share_text(fraction) << "\n";
    return 0;
  }
  publish::write_versions(feed, versions, secret ? &*secret : nullptr, expires);
  std::cout << tag << " " << publish::share_text(fraction) << "\n";
  return 0;
}

// Publishes the packages of the listed release `--from` again as the new release `--tag`, newer
// than every listed one: the way back from a bad release. A build with a key never installs an
// older release, so the good content must come as a newer one; every install then takes it.
int revert(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"revert takes one feed folder"};
  const fs::path feed = options.positional[0];
  const std::string from = options.required("from");
  const std::string created_at = options.value_or("created-at", publish::now_text());
  sign::ReleaseComment release{
      .tag = options.required("tag"), .created_at = created_at, .platform = "linux", .size = 0};
  publish::check_tag(release.tag);
  if (!sign::ReleaseComment::parse(release.text())) {
    throw Failure{"--created-at must be an RFC 3339 date-time with \"T\" and an upper-case \"Z\""};
  }
  auto secret = sign::SecretKey::parse(publish::read_file(options.required("key")));
  if (!secret) throw Failure{secret.error()};
  const std::string expires = publish::versions_expiry(options);
  const auto time = velmora::support::DateTime::parse_rfc3339(created_at);
  bool listed = false;
  for (const auto& entry : publish::read_versions(feed)) {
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
    publish::place_signed(temporary, package, release, *secret);
    std::cout << package.string() << "\n";
    copied = true;
  }
  if (!copied) throw Failure{"the feed holds no package of " + from};
  publish::list_release(feed, release, *secret, expires);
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

// Signs the version list as it is again, for a scheduled job that keeps it from expiring.
int versions(const Options& options) {
  if (options.positional.size() != 1) throw Usage{"versions takes one feed folder"};
  const fs::path feed = options.positional[0];
  auto secret = sign::SecretKey::parse(publish::read_file(options.required("key")));
  if (!secret) throw Failure{secret.error()};
  const std::string expires = publish::future_time(options.required("expires"));
  if (!fs::exists(publish::version_list_path(feed))) throw Failure{"the feed has no version list"};
  const std::uint64_t serial = publish::sign_versions(feed, *secret, expires);
  std::cout << "version list serial " << serial << ", expires " << expires << "\n";
  return 0;
}

int run_command(const std::string& command, const Options& options) {
  if (command == "keygen") return keygen(options);
  if (command == "add") return publish::add(options);
  if (command == "rollout") return rollout(options);
  if (command == "revert") return revert(options);
  if (command == "verify") return verify(options);
  if (command == "versions") return versions(options);
  return publish::keys(options);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << publish::usage_text();
    return 0;
  }
  if (command == "--version") {
    std::cout << "velmora-publish " << VELMORA_PUBLISH_VERSION << "\n";
    return 0;
  }
  if (!publish::usages().contains(command)) {
    std::cerr << (command.empty() ? "" : "velmora-publish: unknown command " + command + "\n")
              << publish::usage_text();
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << publish::usages().at(command);
      return 0;
    }
  }
  try {
    return run_command(command, publish::command_options(command, argc, argv));
  } catch (const Usage& usage) {
    std::cerr << "velmora-publish: " << usage.text << "\n" << publish::usages().at(command);
    return 2;
  } catch (const Failure& failure) {
    std::cerr << "velmora-publish: " << failure.text << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "velmora-publish: " << e.what() << "\n";
    return 1;
  }
}
