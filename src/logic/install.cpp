#include "logic/install.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/executor.h"
#include "logic/fetch/delta.h"
#include "logic/fetch/part_file.h"
#include "logic/fetch/verify.h"
#include "logic/http/download.h"
#include "logic/launch.h"
#include "logic/paths/paths.h"
#include "logic/place/stage.h"
#include "logic/unpack/unpack_ahead.h"
#include "logic/unpack/unzip.h"
#include "platform/console.h"
#include "support/log.h"

namespace velmora::logic {

namespace {

using Result = std::expected<void, Error>;

// The steps after the unpack: record, save, start. What the unpack left to flush is flushed
// while the step is shown, and before anything is recorded.
asio::awaitable<Result> finish_install(std::shared_ptr<core::Application> app,
                                       config::UpdateInfo update_info, core::Channel channel,
                                       std::string tag, core::state::Installing state,
                                       FlushLater flush_later) {
  state.decompress_update = true;
  app->set_state(state);
  std::future<std::expected<void, platform::IoError>> flushing;
  if (flush_later) flushing = std::async(std::launch::async, std::move(flush_later));
  co_await core::pause(core::kStepPause);
  if (flushing.valid()) {
    auto flushed = co_await core::run_blocking([&flushing] { return flushing.get(); });
    if (!flushed) co_return std::unexpected(Error(error::Unzip{std::move(flushed.error())}));
  }

  update_info.set_active_tag(channel, tag);
  auto saved = co_await core::run_blocking(
      [&update_info] { return update_info.save(paths::update_info_file()); });
  if (!saved) {
    co_return std::unexpected(Error(error::WriteUpdateInfo{std::move(saved.error())}));
  }
  state.update_database = true;
  app->set_state(state);
  co_await core::pause(core::kStepPause);

  co_return launch_client(*app);
}

// Feeds the partial file's bytes to `check`; false when they cannot be read or are already
// longer than the signed package, so that the download starts over.
bool feed_held(const PartFile& part, PackageCheck& check) {
  auto file = platform::File::open_read(part.path(), platform::FinalLink::NotFollowed);
  if (!file) return false;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  std::uint64_t left = part.held();
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const std::size_t count = std::fread(buffer.data(), 1, want, file->stream());
    if (count == 0) return false;
    if (!check.add(std::span(buffer.data(), count))) return false;
    left -= count;
  }
  return true;
}

}  // namespace

std::expected<ArchiveFile, platform::IoError> open_archive_file(const std::filesystem::path& path) {
  // The user names this file: a link is followed, but a FIFO or device is refused at once.
  return platform::File::open_read(path, platform::FinalLink::Followed);
}

asio::awaitable<Result> install_remote(std::shared_ptr<core::Application> app,
                                       config::UpdateInfo update_info, core::Channel channel,
                                       std::string tag, support::DateTime created_at,
                                       std::string url) {
  platform::write_stdout("Running remote install...\n");
  const std::filesystem::path zip_path = paths::update_zip(tag);
  // With a release key the signature comes first, and the package is checked as it streams in;
  // a refused package leaves no archive file behind, partial or whole.
  std::optional<PackageCheck> check;
  std::optional<PartFile> part;
  const auto refuse = [&zip_path, &part](Error error) {
    if (part) part->discard();
    std::error_code ignored;
    std::filesystem::remove(zip_path, ignored);
    return std::unexpected(std::move(error));
  };
  if (const auto& key = release_key()) {
    auto begun = co_await fetch_check(*key, url, tag, created_at);
    if (!begun) co_return refuse(std::move(begun.error()));
    check.emplace(std::move(*begun));
  }

  // The archive streams into a partial file in the updates folder (made when the answer has
  // come); what an earlier run left there for the same URL is continued.
  part.emplace(co_await core::run_blocking([&] {
    PartFile found = PartFile::find(zip_path, url);
    // The bytes held so far go through the check first, as if they had just arrived.
    if (check && found.held() > 0 && !feed_held(found, *check)) {
      found.drop();
      check->restart();
    }
    return found;
  }));

  const http::ProgressFn show = [&app](const http::Progress& progress) {
    app->set_state(core::state::Downloading{progress.downloaded, progress.total});
  };
  // With the archive of the version installed before, only what changed is fetched; anything
  // that stops that plan leaves the whole download to do, as without it.
  bool rebuilt = false;
  std::vector<HeldFile> held;
  std::unique_ptr<UnpackAhead> ahead;
  if (part->held() == 0) {
    if (auto base = delta_base(update_info, channel, tag)) {
      std::expected<DeltaFigures, std::string> delta;
      // A named variable: g++ 12 destroys a temporary with a destructor in a co_await's
      // arguments twice.
      DeltaOptions options;
      options.target = paths::client_dir();
      try {
        delta = co_await download_delta(http::Client::shared(), url, std::move(*base), *part,
                                        check ? &*check : nullptr, show, std::move(options));
      } catch (const std::exception& e) {
        delta = std::unexpected(std::string(e.what()));
      }
      if (delta) {
        rebuilt = true;
        held = std::move(delta->held);
        support::log::note("Delta download: " + std::to_string(delta->fetched) +
                           " bytes fetched in " + std::to_string(delta->requests) + " requests, " +
                           std::to_string(delta->copied) + " of " + std::to_string(delta->size) +
                           " bytes copied from the installed version's archive");
      } else {
        support::log::note("Delta download not used: " + delta.error());
        co_await core::run_blocking([&] {
          part->discard();
          part.emplace(PartFile::find(zip_path, url));
        });
        if (check) check->restart();
      }
    }
  }

  if (!rebuilt) {
    // The entries are unpacked as their bytes arrive; the unpack after the download takes them
    // when the central directory agrees.
    ahead = std::make_unique<UnpackAhead>(part->path(), paths::client_dir());
    part->watch(ahead->watch());
    auto downloaded =
        co_await http::download(url, show, *part, check ? check->watch() : http::BodyWatch{});
    if (check && check->refusal()) co_return refuse(*check->refusal());
    if (!downloaded || part->failure()) {
      // Kept for the next run, which asks only for the rest.
      co_await core::run_blocking([&part] { part->keep(); });
      if (part->failure()) co_return std::unexpected(*part->failure());
      co_return std::unexpected(Error(std::move(downloaded.error())));
    }
    if (check) {
      if (auto verified = check->finish(); !verified) co_return refuse(std::move(verified.error()));
    }
  }

  core::state::Installing state;
  app->set_state(state);
  auto written = co_await core::run_blocking([&part] { return part->complete(); });
  if (!written) co_return written;
  state.write_archive = true;
  app->set_state(state);
  co_await core::pause(core::kStepPause);

  update_info.insert(channel, tag, created_at);
  auto reopened = co_await core::run_blocking([&zip_path] { return open_archive_file(zip_path); });
  if (!reopened) co_return std::unexpected(Error(error::Unzip{std::move(reopened.error())}));
  co_return co_await install_local(app, std::move(update_info), channel, std::move(tag),
                                   std::move(*reopened), state, std::move(held), std::move(ahead));
}

asio::awaitable<Result> install_local(std::shared_ptr<core::Application> app,
                                      config::UpdateInfo update_info, core::Channel channel,
                                      std::string tag, ArchiveFile archive,
                                      core::state::Installing state, std::vector<HeldFile> held,
                                      std::unique_ptr<UnpackAhead> ahead) {
  platform::write_stdout("Running local install...\n");
  FlushLater flush_later;
  auto unpacked = co_await core::run_blocking([&] {
    std::optional<UnpackedAhead> early = ahead ? ahead->finish() : std::nullopt;
    auto done = unzip(std::move(archive), paths::client_dir(), held, &flush_later,
                      early ? &*early : nullptr);
    if (early && !early->entries.empty() && !early->taken) {
      support::log::note("The " + std::to_string(early->entries.size()) +
                         " entries unpacked while downloading were not used: the central "
                         "directory disagrees");
    }
    return done;
  });
  if (!unpacked) {
    co_return std::unexpected(Error(error::Unzip{std::move(unpacked.error())}));
  }
  co_return co_await finish_install(std::move(app), std::move(update_info), channel, std::move(tag),
                                    state, std::move(flush_later));
}

void finish_interrupted_install() {
  finish_staged(paths::client_dir());
}

}  // namespace velmora::logic
