// What the commands read and write in a feed (feed_write.h).

#include "feed_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "command_line.h"
#include "feed.h"
#include "sign/signed_key_list.h"

namespace velmora::publish {

namespace fs = std::filesystem;
namespace sign = velmora::logic::sign;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replace_file(const fs::path& path, std::string_view bytes) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // The temporary file lies in the same folder as the target, so the rename stays within one file
  // system.
  const fs::path temporary = path.string() + ".tmp";
  {
    // The block closes the stream before the rename, since Windows can refuse to rename a file
    // that is still open.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings a failed write to light while the old file is still in place.
    if (!out.flush()) throw Failure{"cannot write " + temporary.string()};
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) throw Failure{"cannot rename " + temporary.string() + ": " + ec.message()};
}

void create_new(const fs::path& path, const std::string& text, int mode) {
#ifdef _WIN32
  const int fd = ::_open(path.string().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
  (void)mode;
#else
  // O_EXCL makes the test for an existing file and its creation one step, so no other process can
  // slip a file in between. The process's umask may take further bits off `mode`.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
#endif
  if (fd < 0) throw Failure{"cannot create " + path.string() + " (it must not exist yet)"};
#ifdef _WIN32
  const bool written = ::_write(fd, text.data(), static_cast<unsigned>(text.size())) ==
                       static_cast<int>(text.size());
  ::_close(fd);
#else
  // A write of fewer bytes than asked counts as a failure too; it is not continued.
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
    // at() throws a json exception when "data" is missing or the top level is not an object, so
    // those cases share the message below with a syntax error. The entries come back as raw JSON,
    // so members this program does not know survive a rewrite.
    return json::parse(read_file(publish::version_list_path(feed))).at("data");
  } catch (const json::exception& e) {
    throw Failure{"the version list " + publish::version_list_path(feed).string() +
                  " is not valid: " + e.what()};
  }
}

std::uint64_t sign_versions(const fs::path& feed, const sign::SecretKey& key,
                            const std::string& expires) {
  const fs::path list = publish::version_list_path(feed);
  const fs::path signature_path = publish::signature_path(list);
  // The serial stays 1 unless the old signature and its trusted comment both parse; an old serial
  // of 7 gives 8.
  std::uint64_t serial = 1;
  if (fs::exists(signature_path)) {
    auto old = sign::Signature::parse(read_file(signature_path));
    if (old) {
      auto comment = sign::VersionListComment::parse(old->trusted_comment);
      if (comment) serial = comment->serial + 1;
    }
  }
  const sign::VersionListComment comment{.serial = serial, .expires = expires};
  // The hash is taken from the file on disk, so the list must be in its final form before this
  // runs.
  const sign::Signature signature =
      sign::sign(key, hash_file(list), comment.text(),
                 "version list from velmora-publish secret key " + sign::key_id_text(key.id));
  replace_file(signature_path, signature.file_text());
  return serial;
}

void write_versions(const fs::path& feed, const json& versions, const sign::SecretKey* key,
                    const std::string& expires) {
  // The list is written first because sign_versions hashes the file, not `versions`.
  replace_file(publish::version_list_path(feed), json{{"data", versions}}.dump(2) + "\n");
  if (key != nullptr) {
    sign_versions(feed, *key, expires);
  } else if (fs::exists(publish::signature_path(publish::version_list_path(feed)))) {
    progress(
        "the version list's signature no longer matches: sign it with velmora-publish "
        "versions FEED --key KEY --expires TIME (builds with a root key refuse it until then)");
  }
}

// A share of 0 is stored as a member and not erased, because a missing "rollout" means every
// install while 0 means halted.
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
  // %g drops trailing zeros: 0.125 prints as "12.5%" and 1 as "100%".
  std::snprintf(share, sizeof share, "%g%%", 100.0 * fraction);
  return std::string("offered to ") + share + " of installs";
}

void place_signed(const fs::path& temporary, const fs::path& package, sign::ReleaseComment release,
                  const sign::SecretKey& secret) {
  // The size is part of the signed comment, so it must be set before release.text() is called.
  // `release` is a copy, and the caller's own size stays as it was.
  release.size = fs::file_size(temporary);
  const sign::Signature signature =
      sign::sign(secret, hash_file(temporary), release.text(),
                 "signature from velmora-publish secret key " + sign::key_id_text(secret.id));
  // Hashing and signing come before this, so an unreadable temporary file leaves the old package
  // untouched. Both paths must be on one file system, or the rename throws.
  fs::rename(temporary, package);
  replace_file(publish::signature_path(package), signature.file_text());
}

void list_release(const fs::path& feed, const sign::ReleaseComment& release,
                  const sign::SecretKey& key, const std::string& expires) {
  json versions = json::array();
  for (const auto& entry : read_versions(feed)) {
    // value() throws on anything but an object, so that is tested first. Comparing as JSON lets a
    // missing or non-string tag count as different, and such entries are kept.
    if (!entry.is_object() || entry.value("tag", json()) != json(release.tag)) {
      versions.push_back(entry);
    }
  }
  // The new entry goes last: listing b again in a, b, c gives a, c, b. It has no "rollout" member,
  // whatever share the replaced entry had.
  versions.push_back({{"tag", release.tag}, {"created_at", release.created_at}});
  write_versions(feed, versions, &key, expires);
}

}  // namespace velmora::publish
