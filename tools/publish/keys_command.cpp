// velmora-publish keys: the key list of a feed, signed by the root key.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "feed.h"
#include "feed_write.h"
#include "sign/minisign.h"
#include "sign/signed_key_list.h"

namespace velmora::publish {

namespace fs = std::filesystem;
namespace sign = velmora::logic::sign;

namespace {

// A public key named on the command line: a key file, the one-line form, or (to remove one) the
// 16 hexadecimal digits of a key ID as minisign shows it.
std::expected<sign::PublicKey, std::string> named_key(const std::string& text) {
  // An existing path wins over the text itself. A key ID is not handled here: the parse error
  // sends the caller's --remove on to compare IDs.
  return sign::PublicKey::parse(fs::exists(text) ? read_file(text) : text);
}

// The listed releases (with their platforms) whose package `id` signed.
std::vector<std::string> signed_by(const fs::path& feed, const sign::KeyId& id) {
  std::vector<std::string> releases;
  auto listed = publish::read_listed(feed);
  if (!listed) throw Failure{listed.error()};
  for (const publish::Listed& release : *listed) {
    for (const std::string platform : publish::kPlatforms) {
      // An empty optional never equals an ID, so a missing package or a signature that does not
      // parse is simply not counted.
      if (publish::signer_of(publish::package_path(feed, release.tag, platform)) == id) {
        releases.push_back(release.tag + " (" + platform + ")");
      }
    }
  }
  return releases;
}

}  // namespace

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
  // Either file alone is enough to enter: if its partner is missing, read_file throws. Otherwise
  // half a pair would pass for a new feed and the serial would start again at 1.
  if (fs::exists(list_path) || fs::exists(signature_path)) {
    auto signature = sign::Signature::parse(read_file(signature_path));
    auto old = signature ? sign::verify_key_list(root_public, *signature, read_file(list_path))
                         : std::unexpected(
                               "has a signature file that is not a minisign "
                               "signature: " +
                               signature.error());
    if (!old) {
      // The hint about another signer is added only when the signature parsed and its key ID
      // differs from that of --root; in other cases the verification error stands alone.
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
    // Tested before the addition below, which would wrap the unsigned serial round to 0.
    if (old->serial == std::numeric_limits<std::uint64_t>::max()) {
      throw Failure{
          "the key list's serial is at its maximum: no newer list can follow it under "
          "this root key"};
    }
    list = std::move(old->keys);
    serial = old->serial + 1;
  }
  // Captures the list by reference, so each call sees the removals and additions made so far. The
  // iterator it returns holds only until the list changes again.
  const auto listed = [&list](const sign::KeyId& id) {
    return std::find_if(list.begin(), list.end(),
                        [&id](const sign::PublicKey& k) { return k.id == id; });
  };
  // Removals run before additions, so one command can swap keys, even when the list held only one.
  for (const std::string& text : options.all("remove")) {
    std::optional<sign::KeyId> id;
    if (auto key = named_key(text)) {
      id = key->id;
    } else {
      // Text that is no public key is compared with the listed keys' IDs, and must match
      // key_id_text's form exactly.
      for (const sign::PublicKey& k : list) {
        if (sign::key_id_text(k.id) == text) id = k.id;
      }
    }
    // Also catches a valid public key that is not on the list, which makes the erase below sure to
    // have an element.
    if (!id || listed(*id) == list.end()) throw Failure{"the list names no key " + text};
    // The search for signed releases runs even with --force, so a version list that does not read
    // stops the removal either way. --force only overrides releases that were found.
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
    // Keeps the root key out of the list of keys that sign releases.
    if (key->id == root_public.id) throw Failure{"the root key signs the key list only"};
    // Duplicates are judged by key ID. A key removed earlier in the same command is no longer in
    // the list and may be added again, at the end.
    if (listed(key->id) != list.end()) {
      throw Failure{"the list names key " + sign::key_id_text(key->id) + " already"};
    }
    list.push_back(*key);
  }
  // Reached when the last key is removed without another being added, or when a first run has no
  // --add.
  if (list.empty()) throw Failure{"the list would name no key"};

  // Built before the dry-run test, so a dry run needs --expires as well.
  const sign::KeyListComment comment{.serial = serial,
                                     .expires = future_time(options.required("expires"))};
  const bool dry_run = options.flag("dry-run");
  if (!dry_run) {
    // The same string is hashed and written, so the signature covers exactly the published bytes
    // without reading the file back.
    const std::string text = sign::key_list_text(list);
    sign::Hasher hasher;
    hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    const sign::Signature signature =
        sign::sign(*root, hasher.finish(), comment.text(),
                   "key list from velmora-publish root key " + sign::key_id_text(root->id));
    replace_file(list_path, text);
    replace_file(signature_path, signature.file_text());
  }
  // A dry run has made every check above and shows the serial a real run would use; as nothing was
  // written, the next run computes the same one.
  std::cout << (dry_run ? "dry run, nothing changed; keys would publish serial " : "serial ")
            << serial << ", expires " << comment.expires << ":";
  for (const sign::PublicKey& key : list) std::cout << " " << sign::key_id_text(key.id);
  std::cout << "\n";
  return 0;
}

}  // namespace velmora::publish
