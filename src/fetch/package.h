#pragma once

// The steps of fetching one release's package from one of its sources (fetch/plan.h
// orders them and decides after each failure): the trust (key list and signature), the archive
// an earlier run left whole, and the ways: resume, delta, whole.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/application.h"
#include "core/channel.h"
#include "core/state.h"
#include "error/error.h"
#include "fetch/part_file.h"
#include "fetch/verify.h"
#include "platform/files.h"
#include "record/update_info.h"
#include "sign/minisign.h"
#include "support/datetime.h"
#include "transport/download.h"
#include "unpack/unpack_ahead.h"
#include "unpack/unzip.h"

namespace velmora::logic {

/// An archive file opened for installation.
using ArchiveFile = platform::File;

/// Opens the archive file at `path` for reading, following a symbolic link; a folder, FIFO or
/// device of that name fails at once. Returns the operating-system error.
std::expected<ArchiveFile, platform::IoError> open_archive_file(const std::filesystem::path& path);

/// One place of a release's package: the package's URL and the URL of the key list beside it
/// (empty where no key list is fetched).
struct Source {
  std::string package_url;
  std::string key_list_url;
};

/// One release to install: the channel and tag it is recorded under, its creation time, the
/// sources of its package in order of preference (none for a package on disk), the key it must
/// be signed with and the root key of the key list whose keys may sign it too (neither: it is
/// not verified).
struct Update {
  core::Channel channel = core::Channel::Release;
  std::string tag;
  support::DateTime created_at;
  std::vector<Source> sources;
  std::optional<sign::PublicKey> key;
  std::optional<sign::PublicKey> root_key;
  /// The client that fetches it all (the list's keys, the signature, the package).
  http::Client* client = nullptr;
};

/// What the fetch of a package leaves to the unpack: the archive, the steps shown so far, the
/// client files found to hold an entry already (`HeldFile`), what was unpacked while the
/// archive downloaded, and whether the archive was kept in the updates folder.
struct Fetched {
  ArchiveFile archive;
  core::state::Installing state;
  std::vector<HeldFile> held;
  std::unique_ptr<UnpackAhead> ahead;
  bool kept = false;
};

/// The package of one update on its way into the updates folder from one source: the partial
/// file and, with a key, the check of its bytes as they arrive.
struct Package {
  std::filesystem::path zip_path;
  std::optional<PartFile> part;
  std::optional<PackageCheck> check;
  // The package's piece index as a delta fetched it, kept beside the archive for the next one.
  std::string index;
  // The index beside the package on its source as a whole or resumed download fetched it with
  // the package: kept only when it is the index of the archive written.
  std::string fetched_index;
  // The key list accepted for this package, kept once the package has verified under it.
  std::optional<std::string> key_list_to_keep;
  // The update's client.
  http::Client* client = nullptr;

  PackageCheck* checking() { return check ? &*check : nullptr; }
  /// A refused package leaves no archive file behind, partial or whole. Blocks.
  void refuse();
};

/// With `update.key` or `update.root_key`: the keys (with a root key, from the key list at
/// `source.key_list_url`) and the signature of `source.package_url`, fetched, and the check of
/// the package begun in `package.check`. The key list accepted is left in
/// `package.key_list_to_keep`. Fails as `package_keys` and `fetch_check` do.
asio::awaitable<std::expected<void, Error>> begin_check(const Update& update, const Source& source,
                                                        Package& package);

/// Whether the archive already whole in the updates folder is this release's: under a key, when
/// it matches the signature just fetched; without one, when the server still serves at `url`
/// what the archive's record says it was (one request, cut after its head).
asio::awaitable<bool> kept_archive_taken(const std::string& url, Package& package);

/// The archive already in the updates folder, shown to be the release's, opened for the unpack
/// as one just written (Unzip when it cannot be opened).
asio::awaitable<std::expected<Fetched, Error>> reuse_kept(std::shared_ptr<core::Application> app,
                                                          const std::filesystem::path& zip_path);

/// The partial file in the updates folder: what an earlier run left there for `url` is
/// continued, its bytes fed to the check first, as if they had just arrived. Under a key, so are
/// bytes from the other sources of `update`.
asio::awaitable<void> open_partial(const Update& update, const std::string& url, Package& package);

/// With the archive of the version installed before (`delta_base`), only what changed is
/// fetched from `url`. Returns the client files found to hold entries already; nothing when no
/// delta applies (bytes are held already, or no base); `error::Delta` when it failed: the
/// partial file and the check are then as before it, for the whole download.
asio::awaitable<std::optional<std::expected<std::vector<HeldFile>, Error>>> fetch_by_delta(
    const config::UpdateInfo& update_info, const Update& update, const std::string& url,
    Package& package, const http::ProgressFn& show);

/// The whole package from `url` (the rest of it when bytes are held), its entries unpacked as
/// their bytes arrive. Fails with the check's refusal (`Verify`), and otherwise with the
/// partial file kept for the next run: the partial file's failure (short of room: what the
/// whole update needs), the download's (`Http`), or, where the release has `several` sources,
/// the answer that the package is not here (404 or a 5xx).
asio::awaitable<std::expected<std::unique_ptr<UnpackAhead>, Error>> fetch_whole(
    const std::string& url, Package& package, const http::ProgressFn& show, bool several);

/// The piece index beside the package at `url`, fetched into `package.fetched_index`; one that
/// is not there or cannot be fetched leaves it empty (noted in the log).
asio::awaitable<void> fetch_index_with_package(const std::string& url, Package& package);

/// The fetched package made the archive of its tag: the key list it verified under kept, the
/// partial file renamed (WriteZip, CreateZip), its piece index kept beside it (the delta's, or
/// the one fetched with the package when it is the index of the archive written), write_archive
/// shown, and the archive opened for the unpack (Unzip).
asio::awaitable<std::expected<Fetched, Error>> keep_fetched(std::shared_ptr<core::Application> app,
                                                            Package& package,
                                                            std::vector<HeldFile> held,
                                                            std::unique_ptr<UnpackAhead> ahead);

}  // namespace velmora::logic
