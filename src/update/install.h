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
#include "fetch/package.h"
#include "place/stage.h"
#include "platform/files.h"
#include "record/update_info.h"
#include "sign/minisign.h"
#include "support/datetime.h"
#include "unpack/unpack_ahead.h"
#include "unpack/unzip.h"

namespace velmora::logic {

/// What the program hands to every update it runs; fixed for the run.
struct Setup {
  /// The key that release packages must be signed with; none: packages are not verified.
  std::optional<sign::PublicKey> release_key;
  /// The URL of the release version list that a default run asks.
  std::string versions_url;
  /// The package base URLs, in order of preference: one, or mirrors of the same packages.
  std::vector<std::string> package_bases;
  /// The key that signs the key list, whose keys may sign packages too; none: no key list.
  std::optional<sign::PublicKey> root_key;
  /// Told of the moves into the client folder.
  MoveObservers moves;
  /// The client of every request of the run; must outlive it.
  http::Client* client = nullptr;
};

/// Prints "Running remote install...", fetches the package from `update.sources`
/// (`fetch_release`: into `paths::update_zip(tag)` + ".part" as the bytes arrive, continuing
/// what an earlier run left, verified as it arrives under `update.key` or `update.root_key`,
/// source after source as `decide` says), records the tag under `created_at` in the channel's
/// versions and continues with `install_local` over the archive file. Once the answer has come,
/// the updates folder is made (CreateZip), the file system's room for a declared length checked
/// (WriteZip: "Not enough free space: ...") and the partial file opened (CreateZip: "could not
/// create `ARCHIVE`"); WriteZip when it cannot be written. On success the client has been
/// started. `moves` are told of the moves into the client folder.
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
