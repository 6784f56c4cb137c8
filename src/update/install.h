#pragma once

// Package installation: a version's archive is downloaded, kept in the updates folder, unpacked
// into the client folder and recorded in the update-info file; then the client is started.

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
#include "place/stage.h"
#include "platform/files.h"
#include "record/update_info.h"
#include "sign/minisign.h"
#include "support/datetime.h"
#include "unpack/unpack_ahead.h"
#include "unpack/unzip.h"

namespace velmora::logic {

/// An archive file opened for installation.
using ArchiveFile = platform::File;

/// Opens the archive file at `path` for reading, following a symbolic link; a folder, FIFO or
/// device of that name fails at once. Returns the operating-system error.
std::expected<ArchiveFile, platform::IoError> open_archive_file(const std::filesystem::path& path);

/// What the program hands to every update it runs; fixed for the run.
struct Setup {
  /// The key that release packages must be signed with; none: packages are not verified.
  std::optional<sign::PublicKey> release_key;
  /// The URL of the release version list that a default run asks (empty: the build's own).
  std::string versions_url;
  /// The package base URLs, in order of preference: one, or mirrors of the same packages.
  std::vector<std::string> package_bases;
  /// The key that signs the key list, whose keys may sign packages too; none: no key list.
  std::optional<sign::PublicKey> root_key;
  /// Told of the moves into the client folder.
  MoveObservers moves;
};

/// One release to install: the channel and tag it is recorded under, its creation time, where
/// its package is (empty for a package on disk), the other places of the same package (mirrors,
/// in order of preference), the key it must be signed with and the root key of the key list
/// whose keys may sign it too (neither: it is not verified).
struct Update {
  core::Channel channel = core::Channel::Release;
  std::string tag;
  support::DateTime created_at;
  std::string url;
  std::vector<std::string> mirrors;
  std::optional<sign::PublicKey> key;
  std::optional<sign::PublicKey> root_key;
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

/// Prints "Running remote install...", downloads `update.url` into `paths::update_zip(tag)` +
/// ".part" as the bytes arrive, continuing what an earlier run left for the same URL (Http on
/// failure; the partial file is kept for the next run). Once the answer has come, the updates
/// folder is made (CreateZip), the file system's room for a declared length checked (WriteZip:
/// "Not enough free space: ...") and the partial file opened (CreateZip: "could not create
/// `ARCHIVE`"); WriteZip when it cannot be written. Shows Installing, renames the partial file to
/// the archive (WriteZip, CreateZip), shows write_archive and pauses, records the tag under
/// `created_at` in the channel's versions and continues with `install_local` over the archive
/// file. With `update.key` or `update.root_key` the package is verified as it arrives (Verify;
/// nothing is kept), with a root key against the key list fetched first (`package_keys`; on a
/// mirror, the list beside that mirror's packages). With `update.mirrors`, a failure that may
/// pass (the server not reached, cut or stalled, an answer of 404 or 5xx; after the retries)
/// moves on to the next place of the package, and the failure of the last is `Mirrors`; a
/// refused package or a failure here ends the update at once.
/// Bytes held from one place are continued at another only when a key will verify the result.
/// On success the client has been started. `moves` are told of the moves into the client folder.
asio::awaitable<std::expected<void, Error>> install_remote(std::shared_ptr<core::Application> app,
                                                           config::UpdateInfo update_info,
                                                           Update update, MoveObservers moves = {});

/// Prints "Running local install...", makes (channel, tag) of `update` the active version,
/// unpacks `fetched.archive` into the client folder and saves the update-info file with the
/// moves (prepared once every file is unpacked, put in place after the last move; see
/// `UnzipOptions::with`); on failure the client folder and the file stay as they were (Unzip, or
/// WriteUpdateInfo when the record could not be saved: a new client folder is taken away again).
/// With `fetched.kept` the archives of other versions then go from the updates folder
/// (`remove_other_archives`: the installed version's stays, for the next delta). Then shows
/// `fetched.state` with decompress_update and pauses, shows update_database too and pauses, then
/// starts the client (Launch on failure). The archive file is closed when this returns. What
/// `fetched` holds besides is passed to `unzip`.
asio::awaitable<std::expected<void, Error>> install_local(std::shared_ptr<core::Application> app,
                                                          config::UpdateInfo update_info,
                                                          const Update& update, Fetched fetched,
                                                          MoveObservers moves = {});

/// Finishes an installation that a crash interrupted while it moved the unpacked files into the
/// client folder, from the journal beside that folder, so that the client is never left half
/// updated; removes what such an installation left in the data folder (its staging folders, and
/// the update-info file it had prepared to put in place after the moves). For the start of a run,
/// before anything else reads the client folder. Doing it again changes nothing.
void finish_interrupted_install();

}  // namespace velmora::logic
