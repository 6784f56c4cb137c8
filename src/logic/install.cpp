#include "logic/install.h"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/executor.h"
#include "logic/http/download.h"
#include "logic/launch.h"
#include "logic/paths/paths.h"
#include "logic/stage.h"
#include "logic/unzip.h"
#include "logic/verify.h"
#include "platform/console.h"

namespace velmora::logic {

namespace {

using Result = std::expected<void, Error>;

// The steps after the unpack: record, save, start.
asio::awaitable<Result> finish_install(std::shared_ptr<core::Application> app,
                                       config::UpdateInfo update_info, core::Channel channel,
                                       std::string tag, core::state::Installing state) {
  state.decompress_update = true;
  app->set_state(state);
  co_await core::pause(core::kStepPause);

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
  // With a release key the signature comes first, and the package is checked as it streams in;
  // a refused package leaves no archive file behind.
  std::optional<PackageCheck> check;
  const auto refuse = [&tag](Error error) {
    std::error_code ignored;
    std::filesystem::remove(paths::update_zip(tag), ignored);
    return std::unexpected(std::move(error));
  };
  if (const auto& key = release_key()) {
    auto begun = co_await fetch_check(*key, url, tag, created_at);
    if (!begun) co_return refuse(std::move(begun.error()));
    check.emplace(std::move(*begun));
  }
  auto downloaded = co_await http::download(
      std::move(url),
      [&app](const http::Progress& progress) {
        app->set_state(core::state::Downloading{progress.downloaded, progress.total});
      },
      check ? check->watch() : http::BodyWatch{});
  if (check && check->refusal()) co_return refuse(*check->refusal());
  if (!downloaded) co_return std::unexpected(Error(std::move(downloaded.error())));
  if (check) {
    if (auto verified = check->finish(); !verified) co_return refuse(std::move(verified.error()));
  }
  const std::vector<std::uint8_t> archive = std::move(*downloaded);

  core::state::Installing state;
  app->set_state(state);

  const std::filesystem::path zip_path = paths::update_zip(tag);
  // The open file stays open until this operation ends, whatever the outcome; a failure to close
  // is not reported.
  std::optional<platform::OutputFile> zip_file;
  auto written = co_await core::run_blocking([&]() -> Result {
    std::error_code ec;
    std::filesystem::create_directories(zip_path.parent_path(), ec);
    if (ec) return std::unexpected(Error(error::CreateZip{platform::IoError::from_error_code(ec)}));
    auto created = platform::create_file(zip_path);
    if (!created) {
      const std::optional<int> code = created.error().os_code();
      std::string text = "could not create `" + display_path(zip_path) + "`";
      // Something that is not a file stands there (a FIFO, a device): say so.
      if (!code) text += ": " + created.error().message();
      return std::unexpected(Error(error::CreateZip{platform::IoError::custom(
          code ? platform::os_error_kind(*code) : created.error().kind(), std::move(text))}));
    }
    zip_file.emplace(std::move(*created));
    if (auto done = zip_file->write_all(archive); !done) {
      return std::unexpected(Error(error::WriteZip{std::move(done.error())}));
    }
    return {};
  });
  if (!written) co_return written;
  state.write_archive = true;
  app->set_state(state);
  co_await core::pause(core::kStepPause);

  update_info.insert(channel, tag, created_at);
  auto reopened = co_await core::run_blocking([&zip_path] { return open_archive_file(zip_path); });
  if (!reopened) co_return std::unexpected(Error(error::Unzip{std::move(reopened.error())}));
  co_return co_await install_local(app, std::move(update_info), channel, std::move(tag),
                                   std::move(*reopened), state);
}

asio::awaitable<Result> install_local(std::shared_ptr<core::Application> app,
                                      config::UpdateInfo update_info, core::Channel channel,
                                      std::string tag, ArchiveFile archive,
                                      core::state::Installing state) {
  platform::write_stdout("Running local install...\n");
  auto unpacked =
      co_await core::run_blocking([&] { return unzip(std::move(archive), paths::client_dir()); });
  if (!unpacked) {
    co_return std::unexpected(Error(error::Unzip{std::move(unpacked.error())}));
  }
  co_return co_await finish_install(std::move(app), std::move(update_info), channel, std::move(tag),
                                    state);
}

void finish_interrupted_install() {
  finish_staged(paths::client_dir());
}

}  // namespace velmora::logic
