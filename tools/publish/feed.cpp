/*
 * Locates and reads the files of a feed folder without changing them. The path functions fix the
 * layout, and the readers build on them: read_listed turns the version list into entries, which
 * newest_listed and served_platforms then take, while signer_of goes from a package to the
 * signature beside it. A file that cannot be read comes back as an empty optional or a reason
 * text, so the caller decides whether that is fatal. ScratchDir stands apart: it owns a temporary
 * folder for as long as it lives.
 */
#include "feed.h"

#include <zip.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

namespace velmora::publish {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path version_list_path(const fs::path& feed) {
  return feed / "v1" / "client" / "latestVersions" / "release";
}

fs::path package_path(const fs::path& feed, const std::string& tag, const std::string& platform) {
  return feed / "packages" / tag / ("velmora-" + platform + ".zip");
}

fs::path signature_path(const fs::path& package) {
  // The suffix goes after the whole name, extension included: "velmora-linux.zip" gives
  // "velmora-linux.zip.minisig", and the key list "keys" gives "keys.minisig".
  return package.string() + ".minisig";
}

fs::path key_list_path(const fs::path& feed) {
  return feed / "packages" / "keys";
}

std::string executable_name(const std::string& platform) {
  return platform == "windows" ? "velmora.exe" : "velmora.x86_64";
}

namespace {

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::expected<std::vector<Listed>, std::string> read_listed(const fs::path& feed) {
  const fs::path path = version_list_path(feed);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::vector<Listed>{};
  const auto text = slurp(path);
  if (!text) return std::unexpected("cannot read " + path.string());
  json document;
  try {
    document = json::parse(*text);
  } catch (const json::exception& e) {
    return std::unexpected("the version list " + path.string() + " does not parse: " + e.what());
  }
  // A document that is not an object gets its own end(), so one test below covers both a wrong top
  // level and a missing member.
  const auto data = document.is_object() ? document.find("data") : document.end();
  if (data == document.end() || !data->is_array()) {
    return std::unexpected("the version list " + path.string() + " has no \"data\" array");
  }
  std::vector<Listed> listed;
  for (const json& entry : *data) {
    // An entry without a string tag is passed over and does not fail the whole list.
    if (!entry.is_object() || !entry.contains("tag") || !entry["tag"].is_string()) continue;
    Listed one{.tag = entry["tag"].get<std::string>(), .created_at = {}, .created_text = {}};
    if (const auto created = entry.find("created_at");
        created != entry.end() && created->is_string()) {
      one.created_text = created->get<std::string>();
      // The text is kept even when it does not parse; such an entry stays in the list but has no
      // instant, and newest_listed skips it.
      if (auto time = support::DateTime::parse_rfc3339(one.created_text)) one.created_at = *time;
    }
    listed.push_back(std::move(one));
  }
  return listed;
}

std::optional<Listed> newest_listed(const std::vector<Listed>& listed) {
  std::optional<Listed> newest;
  for (const Listed& entry : listed) {
    if (!entry.created_at) continue;
    // With >= the later of two equal instants wins: entries at 10:00, 12:00 and 12:00 give the
    // third. Entries without an instant were skipped above, so newest->created_at always holds a
    // value here.
    if (!newest || *entry.created_at >= *newest->created_at) newest = entry;
  }
  return newest;
}

std::vector<std::string> served_platforms(const fs::path& feed, const std::vector<Listed>& listed) {
  std::vector<std::string> served;
  for (const std::string platform : kPlatforms) {
    for (const Listed& entry : listed) {
      std::error_code ec;
      if (fs::exists(package_path(feed, entry.tag, platform), ec)) {
        served.push_back(platform);
        // One package is enough; stopping here names each platform once, in the order of
        // kPlatforms.
        break;
      }
    }
  }
  return served;
}

std::optional<logic::sign::KeyId> signer_of(const fs::path& package) {
  const auto text = slurp(signature_path(package));
  if (!text) return std::nullopt;
  auto signature = logic::sign::Signature::parse(*text);
  if (!signature) return std::nullopt;
  return signature->key_id;
}

std::expected<bool, std::string> package_holds(const fs::path& package, const std::string& name) {
  int error = 0;
  // zip_discard closes the archive without writing anything back, and unique_ptr does not call it
  // on a null pointer.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(package.string().c_str(), ZIP_RDONLY, &error), &zip_discard);
  if (!archive) {
    zip_error_t why;
    zip_error_init_with_code(&why, error);
    std::string reason = "the package is not a ZIP archive that opens (";
    reason += zip_error_strerror(&why);
    reason += ")";
    // The text from zip_error_strerror belongs to `why`, so it is copied into `reason` before this
    // frees it.
    zip_error_fini(&why);
    return std::unexpected(reason);
  }
  // The whole stored name is compared, so "bin/velmora.exe" does not count as "velmora.exe". A
  // name that is not found gives -1.
  return zip_name_locate(archive.get(), name.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

std::optional<logic::sign::Hash> hash_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  logic::sign::Hasher hasher;
  std::vector<char> buffer(1 << 16);
  // The last, short block makes read() fail yet still leaves bytes, which gcount() tells. A file
  // of 70000 bytes gives 65536, then 4464, then 0, which ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()),
                   static_cast<std::size_t>(in.gcount())});
  }
  // Reaching the end also stops the loop, so only bad() tells a read error from a complete file.
  if (in.bad()) return std::nullopt;
  return hasher.finish();
}

ScratchDir::ScratchDir() {
  std::array<std::uint8_t, 8> name{};
  logic::sign::random_bytes(name);
  path_ = fs::temp_directory_path() / ("velmora-publish-" + logic::sign::key_id_text(name));
  fs::create_directory(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<double, std::string> read_share(const json& value) {
  if (!value.is_number()) {
    return std::unexpected("its rollout " + value.dump() + " is not a number");
  }
  const double share = value.get<double>();
  // NaN would pass both comparisons, hence the isfinite test. 0 and 1 are both accepted; 1.5 gives
  // the reason.
  if (!std::isfinite(share) || share < 0 || share > 1) {
    return std::unexpected("its rollout " + value.dump() + " is not a share in (0, 1]");
  }
  return share;
}

}  // namespace velmora::publish
