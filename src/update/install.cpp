#include "update/install.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/executor.h"
#include "fetch/old_archives.h"
#include "fetch/plan.h"
#include "paths/paths.h"
#include "place/stage.h"
#include "platform/console.h"
#include "support/log.h"
#include "unpack/unpack_ahead.h"
#include "unpack/unzip.h"
#include "update/launch.h"

namespace velmora::logic {

namespace {

using Result = std::expected<void, Error>;

// The update-info file saved with the moves of an unpack: prepared once every file is unpacked,
// put over the file after the last move, so that a record that cannot be saved leaves the client
// folder as it was. What either step failed with, if one did.
struct RecordWithMoves {
  const config::UpdateInfo& update_info;
  std::optional<config::UpdateInfo::PreparedSave> prepared;
  std::optional<platform::IoError> failure;

  std::expected<void, platform::IoError> prepare() {
    auto made = update_info.prepare_save(paths::update_info_file());
    if (!made) {
      failure = made.error();
      return std::unexpected(std::move(made.error()));
    }
    prepared.emplace(std::move(*made));
    return {};
  }
  std::expected<void, platform::IoError> commit() {
    if (!prepared) {
      if (auto made = prepare(); !made) return made;
    }
    auto committed = prepared->commit();
    if (!committed) failure = committed.error();
    return committed;
  }
  MovesCommit with_moves() {
    return {.prepare = [this] { return prepare(); }, .commit = [this] { return commit(); }};
  }
};

// The steps after the unpack: the record saved (unless it went in with the moves), then the
// client started. What the unpack left to flush is flushed while the step is shown, and before
// the record names the files; a record that cannot be saved then takes the new client folder
// away again (nothing stood there before). With `kept`, the archive of the version just recorded
// lies in the updates folder: those of other versions go once it is saved.
asio::awaitable<Result> record_and_launch(std::shared_ptr<core::Application> app,
                                          RecordWithMoves& record, const Update& update,
                                          core::state::Installing state, FlushLater flush_later,
                                          bool kept) {
  state.decompress_update = true;
  app->set_state(state);
  const bool new_folder = static_cast<bool>(flush_later);
  core::Job<std::expected<void, platform::IoError>> flushing;
  if (flush_later) flushing = core::start_in_background(std::move(flush_later));
  co_await core::pause(core::kStepPause);
  if (flushing.valid()) {
    auto flushed = co_await core::run_blocking([&flushing] { return flushing.get(); });
    if (!flushed) co_return std::unexpected(Error(error::Unzip{std::move(flushed.error())}));
  }

  if (!record.prepared || !record.prepared->committed()) {
    auto saved = co_await core::run_blocking([&] {
      auto committed = record.commit();
      if (!committed && new_folder) (void)platform::remove_tree(paths::client_dir());
      return committed;
    });
    if (!saved) {
      co_return std::unexpected(Error(error::WriteUpdateInfo{std::move(saved.error())}));
    }
  }
  if (kept) {
    const auto removed = co_await core::run_blocking([&update] {
      return remove_other_archives(paths::update_zip(update.tag).parent_path(), update.tag);
    });
    if (!removed.empty()) {
      support::log::note("Removed " + std::to_string(removed.size()) +
                         " archives of versions no longer installed from the updates folder");
    }
  }
  state.update_database = true;
  app->set_state(state);
  co_await core::pause(core::kStepPause);

  co_return launch_client(*app);
}

}  // namespace

asio::awaitable<Result> install_remote(std::shared_ptr<core::Application> app,
                                       config::UpdateInfo update_info, Update update,
                                       MoveObservers moves) {
  platform::write_stdout("Running remote install...\n");
  auto fetched = co_await fetch_release(app, update_info, update);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  update_info.insert(update.channel, update.tag, update.created_at);
  co_return co_await install_local(std::move(app), std::move(update_info), update,
                                   std::move(*fetched), moves);
}

asio::awaitable<Result> install_local(std::shared_ptr<core::Application> app,
                                      config::UpdateInfo update_info, const Update& update,
                                      Fetched fetched, MoveObservers moves) {
  platform::write_stdout("Running local install...\n");
  FlushLater flush_later;
  update_info.set_active_tag(update.channel, update.tag);
  RecordWithMoves record{.update_info = update_info, .prepared = {}, .failure = {}};
  auto unpacked = co_await core::run_blocking([&] {
    std::optional<UnpackedAhead> early = fetched.ahead ? fetched.ahead->finish() : std::nullopt;
    auto done = unzip(std::move(fetched.archive), paths::client_dir(),
                      {.held = fetched.held,
                       .flush_later = &flush_later,
                       .ahead = early ? &*early : nullptr,
                       .moves = moves,
                       .with = record.with_moves()});
    if (early && !early->entries.empty() && !early->taken) {
      support::log::note("The " + std::to_string(early->entries.size()) +
                         " entries unpacked while downloading were not used: the central "
                         "directory disagrees");
    }
    return done;
  });
  if (!unpacked) {
    if (record.failure) co_return std::unexpected(Error(error::WriteUpdateInfo{*record.failure}));
    co_return std::unexpected(Error(error::Unzip{std::move(unpacked.error())}));
  }
  co_return co_await record_and_launch(std::move(app), record, update, fetched.state,
                                       std::move(flush_later), fetched.kept);
}

void finish_interrupted_install() {
  finish_staged(paths::client_dir());
  // The record prepared for after the moves, never put in place.
  config::UpdateInfo::remove_unsaved(paths::update_info_file());
}

}  // namespace velmora::logic
