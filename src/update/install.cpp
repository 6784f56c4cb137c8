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
#include "feed/key_list.h"
#include "fetch/delta.h"
#include "fetch/old_archives.h"
#include "fetch/part_file.h"
#include "fetch/piece_index.h"
#include "fetch/verify.h"
#include "paths/paths.h"
#include "place/space.h"
#include "place/stage.h"
#include "platform/console.h"
#include "support/log.h"
#include "transport/download.h"
#include "unpack/unpack_ahead.h"
#include "unpack/unzip.h"
#include "update/launch.h"
#include "zip/zip_layout.h"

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

// Feeds the first `length` bytes of the file at `path` to `check`; false when they cannot be read
// or are already longer than the signed package.
bool feed_file(const std::filesystem::path& path, std::uint64_t length, PackageCheck& check) {
  auto file = platform::File::open_read(path, platform::FinalLink::NotFollowed);
  if (!file) return false;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  std::uint64_t left = length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const std::size_t count = std::fread(buffer.data(), 1, want, file->stream());
    if (count == 0) return false;
    if (!check.add(std::span(buffer.data(), count))) return false;
    left -= count;
  }
  return true;
}

// Feeds the partial file's bytes to `check`; false when they cannot be read or are already
// longer than the signed package, so that the download starts over.
bool feed_held(const PartFile& part, PackageCheck& check) {
  return feed_file(part.path(), part.held(), check);
}

// Whether the archive that an earlier run left whole in the updates folder (one whose unpack
// failed, a full disk say) is this release's package: under a key, when it matches the
// signature just fetched (without one, see `kept_archive_unchanged`). Then it is not downloaded
// again. Otherwise the check starts afresh.
bool kept_archive_verified(const std::filesystem::path& zip_path, PackageCheck& check) {
  if (!std::filesystem::is_regular_file(platform::link_status(zip_path))) return false;
  const auto length = platform::file_length(zip_path);
  const bool verified = length && feed_file(zip_path, *length, check) && check.finish();
  check.restart();
  return verified;
}

// The package of one update on its way into the updates folder: the partial file and, with a
// release key, the check of its bytes as they arrive.
struct Package {
  std::filesystem::path zip_path;
  std::optional<PartFile> part;
  std::optional<PackageCheck> check;
  // The package's piece index as a delta fetched it, kept beside the archive for the next one.
  std::string index;

  PackageCheck* checking() { return check ? &*check : nullptr; }
  // The key list accepted for this package, kept once the package has verified under it.
  std::optional<std::string> key_list_to_keep;
  // A mirror whose key list or signature was refused (older than this install has seen, expired,
  // by a key it does not list): another mirror may be current.
  bool refused_before_package = false;
  // A refused package leaves no archive file behind, partial or whole.
  std::unexpected<Error> refuse(Error error) {
    if (part) part->discard();
    (void)platform::remove_path(zip_path);
    return std::unexpected(std::move(error));
  }
};

// The signature, with a release or root key: fetched first (with a root key after the key list),
// and the package checked as it streams in.
asio::awaitable<std::expected<void, Error>> begin_check(const Update& update, Package& package) {
  if (!update.key && !update.root_key) co_return std::expected<void, Error>{};
  const bool mirrored = !update.mirrors.empty();
  // The key list lies beside the packages: on a mirror, beside that mirror's.
  const std::string suffix = http::tag_url("", update.tag);
  const std::string list_url =
      mirrored && update.url.ends_with(suffix)
          ? update.url.substr(0, update.url.size() - suffix.size()) + "keys"
          : key_list_url();
  // A place that could not give the key list or the signature, or gave one that is refused,
  // leaves what another place may continue; anything else refuses the package.
  const auto failed = [&](Error error) {
    // A status other than 404 or a 5xx is the server's answer, not a file it sent: it ends the
    // update as on a single server.
    if (const auto* refused = std::get_if<error::Verify>(&error.value);
        mirrored && refused != nullptr && refused->of_content) {
      package.refused_before_package = true;
    }
    if (mirrored &&
        (std::holds_alternative<error::Http>(error.value) || package.refused_before_package)) {
      return std::unexpected(std::move(error));
    }
    return package.refuse(std::move(error));
  };
  auto keys = co_await package_keys(update.key, update.root_key, list_url, mirrored,
                                    &package.key_list_to_keep);
  if (!keys) co_return failed(std::move(keys.error()));
  auto begun =
      co_await fetch_check(std::move(*keys), update.url, update.tag, update.created_at, mirrored);
  if (!begun) co_return failed(std::move(begun.error()));
  package.check.emplace(std::move(*begun));
  co_return std::expected<void, Error>{};
}

// The partial file in the updates folder (made when the answer has come); what an earlier run
// left there for the same URL is continued, its bytes fed to the check first, as if they had just
// arrived. Under a key, so are bytes from another place of the same package.
asio::awaitable<void> open_partial(const Update& update, Package& package) {
  package.part.emplace(co_await core::run_blocking([&] {
    const std::span<const std::string> also = package.check
                                                  ? std::span<const std::string>(update.mirrors)
                                                  : std::span<const std::string>();
    PartFile found = PartFile::find(package.zip_path, update.url, also);
    if (package.check && found.held() > 0 && !feed_held(found, *package.check)) {
      found.drop();
      package.check->restart();
    }
    return found;
  }));
}

// With the archive of the version installed before, only what changed is fetched. Returns the
// client files found to hold entries already, or nothing when the delta was not used: the
// partial file and the check are then as before it, for the whole download.
asio::awaitable<std::optional<std::vector<HeldFile>>> fetch_by_delta(
    const config::UpdateInfo& update_info, const Update& update, Package& package,
    const http::ProgressFn& show) {
  if (package.part->held() > 0) co_return std::nullopt;
  auto base = delta_base(update_info, update.channel, update.tag);
  if (!base) co_return std::nullopt;
  std::expected<DeltaFigures, std::string> delta;
  // A named variable: g++ 12 destroys a temporary with a destructor in a co_await's arguments
  // twice.
  DeltaOptions options;
  options.target = paths::client_dir();
  try {
    delta = co_await download_delta(http::Client::shared(), update.url, std::move(*base),
                                    *package.part, package.checking(), show, std::move(options));
  } catch (const std::exception& e) {
    delta = std::unexpected(std::string(e.what()));
  }
  if (delta) {
    support::log::note(
        "Delta download: " + std::to_string(delta->fetched) + " bytes fetched in " +
        std::to_string(delta->requests) + " requests (" + std::to_string(delta->round_trips) +
        " round trips), " + std::to_string(delta->copied) + " of " + std::to_string(delta->size) +
        " bytes copied from the installed version's archive" +
        (delta->piece_index.empty()
             ? std::string()
             : " (" + std::to_string(delta->pieces) + " of them pieces of changed entries)"));
    if (!delta->pieces_unused.empty()) {
      support::log::note("Piece index not used: " + delta->pieces_unused);
    }
    package.index = std::move(delta->piece_index);
    co_return std::move(delta->held);
  }
  support::log::note("Delta download not used: " + delta.error());
  co_await core::run_blocking([&] {
    package.part->discard();
    package.part.emplace(PartFile::find(package.zip_path, update.url));
  });
  if (package.check) package.check->restart();
  co_return std::nullopt;
}

// When the file system had no room for the rest of the download: the failure naming what the
// whole update needs there, the rest of the download and the package's files (their sizes from
// its central directory, fetched from its end), so that one freeing is enough. The download's
// own failure when that end cannot be fetched.
asio::awaitable<Error> whole_need(const std::string& url, const PartFile& part,
                                  std::uint64_t download, Error failure) {
  std::expected<std::vector<zip::Entry>, std::string> directory;
  try {
    directory = co_await fetch_central_directory(http::Client::shared(), url);
  } catch (const std::exception& e) {
    directory = std::unexpected(std::string(e.what()));
  }
  if (!directory) {
    support::log::note("The room for the package's files not told: " + directory.error());
    co_return failure;
  }
  const std::uint64_t files = unpack_room(*directory);
  const std::uint64_t whole = files > UINT64_MAX - download ? UINT64_MAX : download + files;
  auto room = co_await core::run_blocking(
      [&] { return check_free_space(part.path().parent_path(), whole); });
  if (room) co_return failure;
  co_return Error(error::WriteZip{std::move(room.error())});
}

// The whole package, its entries unpacked as their bytes arrive; the unpack after the download
// takes them when the central directory agrees.
asio::awaitable<std::expected<std::unique_ptr<UnpackAhead>, Error>> fetch_whole(
    const Update& update, Package& package, const http::ProgressFn& show) {
  // Under a key, the unpack ahead writes no more than the signed size allows before the check.
  auto ahead = std::make_unique<UnpackAhead>(
      package.part->path(), paths::client_dir(),
      package.check ? unverified_fill_limit(package.check->size()) : UINT64_MAX);
  package.part->watch(ahead->watch());
  http::DownloadWatch watch = package.check ? package.check->watch() : http::DownloadWatch{};
  watch.progress = show;
  // Where other places have the package, an answer that says it is not here (or not now) ends
  // the try at this one.
  std::optional<Error> not_here;
  if (!update.mirrors.empty()) {
    watch.head = [&not_here, &update, inner = std::move(watch.head)](
                     long status, std::optional<std::uint64_t> declared) {
      if (http::may_pass_elsewhere(status)) {
        not_here = Error(http::answered_with(update.url, status));
        return false;
      }
      return !inner || inner(status, declared);
    };
  }
  const http::DownloadOptions options{
      .chunk_size = http::kDownloadChunkSize,
      .retry_delays = http::kRetryDelays,
      .held_elsewhere = package.part->held() > 0 && package.part->held_url() != update.url,
      .bounds = http::kPackageBounds};
  auto downloaded = co_await http::download(update.url, *package.part, std::move(watch), options);
  if (not_here) {
    co_await core::run_blocking([&package] { package.part->keep(); });
    co_return std::unexpected(std::move(*not_here));
  }
  if (package.check && package.check->refusal()) {
    co_return package.refuse(*package.check->refusal());
  }
  if (!downloaded || package.part->failure()) {
    // Kept for the next run, which asks only for the rest.
    co_await core::run_blocking([&package] { package.part->keep(); });
    if (const auto download = package.part->short_of_room()) {
      // A named variable: see `fetch_by_delta`.
      Error failure = *package.part->failure();
      co_return std::unexpected(
          co_await whole_need(update.url, *package.part, *download, std::move(failure)));
    }
    if (package.part->failure()) co_return std::unexpected(*package.part->failure());
    co_return std::unexpected(Error(std::move(downloaded.error())));
  }
  if (package.check) {
    if (auto verified = package.check->finish(); !verified) {
      co_return package.refuse(std::move(verified.error()));
    }
  }
  co_return ahead;
}

// The head of the answer for a package, and nothing of its body: what the server serves at the
// URL now.
class HeadProbe final : public http::Sink {
 public:
  std::uint64_t held() const override { return 0; }
  std::string validator() const override { return {}; }
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  bool start(std::uint64_t /*offset*/, const std::string& validator,
             std::optional<std::uint64_t> length) override {
    answered_validator = validator;
    answered_length = length;
    return false;
  }
  bool write(std::span<const std::uint8_t> /*bytes*/) override { return false; }

  long status = 0;
  std::string answered_validator;
  std::optional<std::uint64_t> answered_length;
};

// Without a key: whether the archive left whole in the updates folder is what the server still
// serves at `url`, by the validator and length recorded when it was downloaded and those the
// server answers now (one request, cut after its head).
asio::awaitable<bool> kept_archive_unchanged(const std::string& url,
                                             const std::filesystem::path& zip_path) {
  auto record = co_await core::run_blocking([&] { return kept_record(zip_path, url); });
  if (!record) co_return false;
  HeadProbe probe;
  http::DownloadWatch watch;
  watch.head = [&probe](long status, std::optional<std::uint64_t>) {
    probe.status = status;
    return status == 200;
  };
  (void)co_await http::download(
      url, probe, std::move(watch),
      http::DownloadOptions{
          .chunk_size = http::kDownloadChunkSize, .retry_delays = {}, .held_elsewhere = false});
  const bool same =
      probe.answered_validator == record->validator && probe.answered_length == record->length;
  co_return probe.status == 200 && same;
}

// Whether the archive already whole in the updates folder is this release's (see
// `kept_archive_verified` and `kept_archive_unchanged`).
asio::awaitable<bool> kept_archive_taken(const Update& update, Package& package) {
  if (package.check) {
    co_return co_await core::run_blocking(
        [&package] { return kept_archive_verified(package.zip_path, *package.check); });
  }
  co_return co_await kept_archive_unchanged(update.url, package.zip_path);
}

// The archive already in the updates folder, shown to be the release's, opened for the unpack as
// one just written.
asio::awaitable<std::expected<Fetched, Error>> reuse_kept(std::shared_ptr<core::Application> app,
                                                          const std::filesystem::path& zip_path) {
  support::log::note("Package not downloaded again: " + display_path(zip_path) +
                     " is this release's");
  core::state::Installing state;
  state.write_archive = true;
  app->set_state(state);
  co_await core::pause(core::kStepPause);
  auto reopened = co_await core::run_blocking([&zip_path] { return open_archive_file(zip_path); });
  if (!reopened) co_return std::unexpected(Error(error::Unzip{std::move(reopened.error())}));
  co_return Fetched{.archive = std::move(*reopened), .state = state, .held = {}, .ahead = {}};
}

// The package from `update.url`, by delta when that works, else whole; then kept as the archive
// of its tag and opened for the unpack.
asio::awaitable<std::expected<Fetched, Error>> fetch_from(std::shared_ptr<core::Application> app,
                                                          const config::UpdateInfo& update_info,
                                                          const Update& update,
                                                          bool* refused_before_package = nullptr) {
  Package package{.zip_path = paths::update_zip(update.tag),
                  .part = {},
                  .check = {},
                  .index = {},
                  .key_list_to_keep = {},
                  .refused_before_package = false};
  if (auto begun = co_await begin_check(update, package); !begun) {
    if (refused_before_package != nullptr) {
      *refused_before_package = package.refused_before_package;
    }
    co_return std::unexpected(std::move(begun.error()));
  }
  if (co_await kept_archive_taken(update, package)) {
    co_return co_await reuse_kept(app, package.zip_path);
  }
  co_await open_partial(update, package);

  const http::ProgressFn show = [&app](const http::Progress& progress) {
    app->set_state(core::state::Downloading{progress.downloaded, progress.total});
  };
  core::state::Installing state;
  std::vector<HeldFile> held;
  std::unique_ptr<UnpackAhead> ahead;
  if (auto by_delta = co_await fetch_by_delta(update_info, update, package, show)) {
    held = std::move(*by_delta);
  } else {
    auto whole = co_await fetch_whole(update, package, show);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    ahead = std::move(*whole);
  }
  // The package verified under the key list of its server: that list may now be kept.
  if (package.key_list_to_keep) {
    co_await core::run_blocking([&package] { keep_key_list(*package.key_list_to_keep); });
  }

  app->set_state(state);
  auto written = co_await core::run_blocking([&package] { return package.part->complete(); });
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!package.index.empty()) {
    co_await core::run_blocking([&package] {
      const std::string& text = package.index;
      auto kept = platform::write_file_replacing(
          package.zip_path.string() + std::string(kPieceIndexSuffix),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!kept) support::log::note("The piece index was not kept: " + kept.error().message());
    });
  }
  state.write_archive = true;
  app->set_state(state);
  co_await core::pause(core::kStepPause);

  auto reopened =
      co_await core::run_blocking([&package] { return open_archive_file(package.zip_path); });
  if (!reopened) co_return std::unexpected(Error(error::Unzip{std::move(reopened.error())}));
  co_return Fetched{.archive = std::move(*reopened),
                    .state = state,
                    .held = std::move(held),
                    .ahead = std::move(ahead),
                    .kept = true};
}

// The package from the first of its places that has it: a failure of the HTTP exchange (the
// server not reached, cut, stalled, or without the package) moves on to the next, and so does a
// place whose key list or signature is refused (a mirror that lags behind, or ahead); any other
// failure (a package refused by its signature, the disk) ends the update.
asio::awaitable<std::expected<Fetched, Error>> fetch_package(std::shared_ptr<core::Application> app,
                                                             const config::UpdateInfo& update_info,
                                                             const Update& update) {
  if (update.mirrors.empty()) co_return co_await fetch_from(app, update_info, update);
  std::vector<std::string> places{update.url};
  places.insert(places.end(), update.mirrors.begin(), update.mirrors.end());
  for (std::size_t at = 0;; ++at) {
    Update here = update;
    here.url = places[at];
    here.mirrors.clear();
    for (std::size_t other = 0; other < places.size(); ++other) {
      if (other != at) here.mirrors.push_back(places[other]);
    }
    bool refused_before_package = false;
    auto fetched = co_await fetch_from(app, update_info, here, &refused_before_package);
    const std::string which = "mirror " + std::to_string(at + 1) + " of " +
                              std::to_string(places.size()) + " (" + places[at] + ")";
    if (fetched) {
      support::log::note("Package fetched from " + which);
      co_return std::move(fetched);
    }
    if (!std::holds_alternative<error::Http>(fetched.error().value) && !refused_before_package) {
      co_return std::move(fetched);
    }
    support::log::note("Package not fetched from " + which + ": " +
                       fetched.error().debug().one_line());
    if (at + 1 == places.size()) {
      co_return std::unexpected(Error(error::Mirrors{.tried = places.size(),
                                                     .last = fetched.error().message(),
                                                     .last_debug = fetched.error().debug()}));
    }
  }
}

}  // namespace

std::expected<ArchiveFile, platform::IoError> open_archive_file(const std::filesystem::path& path) {
  // The user names this file: a link is followed, but a FIFO or device is refused at once.
  return platform::File::open_read(path, platform::FinalLink::Followed);
}

asio::awaitable<Result> install_remote(std::shared_ptr<core::Application> app,
                                       config::UpdateInfo update_info, Update update,
                                       MoveObservers moves) {
  platform::write_stdout("Running remote install...\n");
  auto fetched = co_await fetch_package(app, update_info, update);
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
