#include "fetch/package.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/executor.h"
#include "feed/key_list.h"
#include "fetch/delta.h"
#include "fetch/piece_index.h"
#include "fetch/piece_reuse.h"
#include "paths/paths.h"
#include "place/space.h"
#include "support/log.h"
#include "zip/zip_layout.h"

namespace velmora::logic {

namespace {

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

// The head of the answer for a package, and nothing of its body: what the server serves at the
// URL now.
class HeadProbe final : public http::Sink {
 public:
  std::uint64_t held() const override { return 0; }
  std::string validator() const override { return {}; }
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  http::Taken start(std::uint64_t /*offset*/, const std::string& validator,
                    std::optional<std::uint64_t> length) override {
    answered_validator = validator;
    answered_length = length;
    return cut();
  }
  http::Taken write(std::span<const std::uint8_t> /*bytes*/) override { return cut(); }

  long status = 0;
  std::string answered_validator;
  std::optional<std::uint64_t> answered_length;

  // The download ends once the head has come: its body is not wanted.
  static http::Taken cut() {
    return std::unexpected(
        http::Error{http::error::RefusedBody{.reason = "only the head is asked for",
                                             .kind = Category::Internal,
                                             .url = {},
                                             .status = 0}});
  }
};

// Without a key: whether the archive left whole in the updates folder is what the server still
// serves at `url`, by the validator and length recorded when it was downloaded and those the
// server answers now (one request, cut after its head).
asio::awaitable<bool> kept_archive_unchanged(http::Client& client, const std::string& url,
                                             const std::filesystem::path& zip_path) {
  auto record = co_await core::run_blocking([&] { return kept_record(zip_path, url); });
  if (!record) co_return false;
  HeadProbe probe;
  http::DownloadWatch watch;
  watch.head = [&probe](long status, std::optional<std::uint64_t>) -> http::Taken {
    probe.status = status;
    if (status != 200) return HeadProbe::cut();
    return {};
  };
  (void)co_await http::download_with(
      client, url, probe, std::move(watch),
      http::DownloadOptions{
          .chunk_size = http::kDownloadChunkSize, .retry_delays = {}, .held_elsewhere = false});
  const bool same =
      probe.answered_validator == record->validator && probe.answered_length == record->length;
  co_return probe.status == 200 && same;
}

// When the file system had no room for the rest of the download: the failure naming what the
// whole update needs there, the rest of the download and the package's files (their sizes from
// its central directory, fetched from its end), so that one freeing is enough. The download's
// own failure when that end cannot be fetched.
asio::awaitable<Error> whole_need(http::Client& client, const std::string& url,
                                  const PartFile& part, std::uint64_t download, Error failure) {
  std::expected<std::vector<zip::Entry>, std::string> directory;
  try {
    directory = co_await fetch_central_directory(client, url);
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

// Keeps `text` as the piece index beside the package's archive (through a temporary file).
void keep_piece_index(const Package& package, const std::string& text) {
  auto kept = platform::write_file_replacing(
      package.zip_path.string() + std::string(kPieceIndexSuffix),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!kept) support::log::note("The piece index was not kept: " + kept.error().message());
}

// Keeps the index fetched with the package when it reads and is the archive's (bound to its size
// and the bytes from its central directory on, and agreeing with that directory): nothing of it
// is trusted beyond what the verified archive confirms.
void keep_fetched_index(const Package& package) {
  auto archive = delta_plan::read_archive(package.zip_path);
  if (!archive) {
    support::log::note("The piece index was not kept: " + archive.error());
    return;
  }
  std::string why;
  if (!piece_index_of(package.fetched_index, *archive, "the fetched piece index", why)) {
    support::log::note("The piece index was not kept: " +
                       (why.empty() ? std::string("the archive could not be read") : why));
    return;
  }
  keep_piece_index(package, package.fetched_index);
}

}  // namespace

std::expected<ArchiveFile, platform::IoError> open_archive_file(const std::filesystem::path& path) {
  // The user names this file: a link is followed, but a FIFO or device is refused at once.
  return platform::File::open_read(path, platform::FinalLink::Followed);
}

void Package::refuse() {
  if (part) part->discard();
  (void)platform::remove_path(zip_path);
}

asio::awaitable<std::expected<void, Error>> begin_check(const Update& update, const Source& source,
                                                        Package& package) {
  if (!update.key && !update.root_key) co_return std::expected<void, Error>{};
  auto keys = co_await package_keys(*update.client, update.key, update.root_key,
                                    source.key_list_url, &package.key_list_to_keep);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto begun = co_await fetch_check(*update.client, std::move(*keys), source.package_url,
                                    update.tag, update.created_at);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  package.check.emplace(std::move(*begun));
  co_return std::expected<void, Error>{};
}

asio::awaitable<bool> kept_archive_taken(const std::string& url, Package& package) {
  if (package.check) {
    co_return co_await core::run_blocking(
        [&package] { return kept_archive_verified(package.zip_path, *package.check); });
  }
  co_return co_await kept_archive_unchanged(*package.client, url, package.zip_path);
}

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

asio::awaitable<void> open_partial(const Update& update, const std::string& url, Package& package) {
  package.part.emplace(co_await core::run_blocking([&] {
    std::vector<std::string> also;
    if (package.check) {
      for (const Source& source : update.sources) {
        if (source.package_url != url) also.push_back(source.package_url);
      }
    }
    PartFile found = PartFile::find(package.zip_path, url, also);
    if (package.check && found.held() > 0 && !feed_held(found, *package.check)) {
      found.drop();
      package.check->restart();
    }
    return found;
  }));
}

asio::awaitable<std::optional<std::expected<std::vector<HeldFile>, Error>>> fetch_by_delta(
    const config::UpdateInfo& update_info, const Update& update, const std::string& url,
    Package& package, const http::ProgressFn& show) {
  if (package.part->held() > 0) co_return std::nullopt;
  auto base = delta_base(update_info, update.channel, update.tag);
  if (!base) co_return std::nullopt;
  std::expected<DeltaFigures, std::string> delta;
  // A named variable: g++ 12 destroys a temporary with a destructor in a co_await's arguments
  // twice.
  DeltaOptions options;
  options.target = paths::client_dir();
  try {
    delta = co_await download_delta(*update.client, url, std::move(*base), *package.part,
                                    package.checking(), show, std::move(options));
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
    package.part.emplace(PartFile::find(package.zip_path, url));
  });
  if (package.check) package.check->restart();
  co_return std::unexpected(Error(error::Delta{std::move(delta.error())}));
}

asio::awaitable<std::expected<std::unique_ptr<UnpackAhead>, Error>> fetch_whole(
    const std::string& url, Package& package, const http::ProgressFn& show, bool several) {
  // Under a key, the unpack ahead writes no more than the signed size allows before the check.
  auto ahead = std::make_unique<UnpackAhead>(
      package.part->path(), paths::client_dir(),
      package.check ? unverified_fill_limit(package.check->size()) : UINT64_MAX);
  package.part->listen(ahead->listener());
  http::DownloadWatch watch = package.check ? package.check->watch() : http::DownloadWatch{};
  watch.progress = show;
  // Where other sources have the package, an answer that says it is not here (or not now) ends
  // the try at this one, before the check refuses it.
  if (several) {
    watch.head = [&url, inner = std::move(watch.head)](
                     long status, std::optional<std::uint64_t> declared) -> http::Taken {
      if (http::may_pass_elsewhere(status)) {
        return std::unexpected(http::answered_with(url, status));
      }
      if (inner) return inner(status, declared);
      return {};
    };
  }
  const http::DownloadOptions options{
      .chunk_size = http::kDownloadChunkSize,
      .retry_delays = http::kRetryDelays,
      .held_elsewhere = package.part->held() > 0 && package.part->held_url() != url,
      .bounds = http::kPackageBounds};
  auto downloaded =
      co_await http::download_with(*package.client, url, *package.part, std::move(watch), options);
  if (!downloaded) {
    Error failure(std::move(downloaded.error()));
    // What the check refused is not kept; anything else is, for the next run, which asks only
    // for the rest.
    if (std::holds_alternative<error::Verify>(failure.value)) {
      co_return std::unexpected(std::move(failure));
    }
    co_await core::run_blocking([&package] { package.part->keep(); });
    if (const auto download = package.part->short_of_room()) {
      co_return std::unexpected(
          co_await whole_need(*package.client, url, *package.part, *download, std::move(failure)));
    }
    co_return std::unexpected(std::move(failure));
  }
  if (package.check) {
    if (auto verified = package.check->finish(); !verified) {
      co_return std::unexpected(Error(std::move(verified.error())));
    }
  }
  co_return ahead;
}

asio::awaitable<void> fetch_index_with_package(const std::string& url, Package& package) {
  std::string why;
  try {
    auto text = co_await fetch_piece_index(*package.client, url);
    if (text) {
      package.fetched_index = std::move(*text);
      co_return;
    }
    why = std::move(text.error());
  } catch (const std::exception& e) {
    why = e.what();
  }
  support::log::note("No piece index fetched with the package: " + why);
}

asio::awaitable<std::expected<Fetched, Error>> keep_fetched(std::shared_ptr<core::Application> app,
                                                            Package& package,
                                                            std::vector<HeldFile> held,
                                                            std::unique_ptr<UnpackAhead> ahead) {
  // The package verified under the key list of its server: that list may now be kept.
  if (package.key_list_to_keep) {
    co_await core::run_blocking([&package] { keep_key_list(*package.key_list_to_keep); });
  }
  core::state::Installing state;
  app->set_state(state);
  auto written = co_await core::run_blocking([&package] { return package.part->complete(); });
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!package.index.empty()) {
    co_await core::run_blocking([&package] { keep_piece_index(package, package.index); });
  } else if (!package.fetched_index.empty()) {
    co_await core::run_blocking([&package] { keep_fetched_index(package); });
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

}  // namespace velmora::logic
