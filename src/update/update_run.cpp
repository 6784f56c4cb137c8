#include "update/update_run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/executor.h"
#include "feed/check_latest.h"
#include "feed/key_list.h"
#include "feed/version_list.h"
#include "fetch/plan.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "support/log.h"
#include "support/path_text.h"
#include "transport/download.h"
#include "update/choose.h"
#include "update/install.h"
#include "update/launch.h"
#include "update/rollout.h"

namespace velmora::logic {

namespace {
using Result = std::expected<void, Error>;
}  // namespace

asio::awaitable<void> run(std::shared_ptr<core::Application> app, Setup setup, Report report) {
  // Named variables here and below: g++ 12 destroys a temporary with a destructor in a
  // co_await's arguments twice.
  const InstallFn work = [setup](std::shared_ptr<core::Application> task_app) {
    return install(std::move(task_app), setup);
  };
  co_await run_with(std::move(app), work, report);
}

namespace {

// What support asks a player first: which release this run installs, and from where.
void note_update(const Update& update, const std::string& from) {
  support::log::note("Installing " + std::string(core::to_string(update.channel)) + " " +
                     update.tag + " from " + from);
}

}  // namespace

asio::awaitable<void> run_with(std::shared_ptr<core::Application> app, const InstallFn& work,
                               const Report& report) {
  co_await app->yield_until(core::state::Ready{});

  // An exception (a thread that could not start, memory that ran out) is a failure like any
  // other: reported, and the window closes.
  Result result;
  try {
    result = co_await work(app);
  } catch (const std::exception& e) {
    result = std::unexpected(Error(error::Internal{e.what()}));
  } catch (...) {
    result = std::unexpected(Error(error::Internal{"unknown exception"}));
  }
  if (!result) {
    app->set_exit_status(1);
    // For support, before the dialog waits for the player: the failure with all it carries.
    support::log::note("Failure detail: " + result.error().debug().one_line());
    // The dialog waits for the player: on the blocking pool, as the task pool never blocks.
    const Error& failure = result.error();
    auto show = [&report, &failure] { report(failure); };
    co_await core::run_blocking(show);
  }

  co_await core::pause(core::kStepPause);
  app->set_close();
}

asio::awaitable<Result> install(std::shared_ptr<core::Application> app, const Setup& setup) {
  auto loaded = co_await core::run_blocking(
      [] { return config::UpdateInfo::load(paths::update_info_file()); });
  if (!loaded) co_return std::unexpected(Error(std::move(loaded.error())));
  config::UpdateInfo update_info = std::move(*loaded);

  const core::Mode& mode = app->mode();
  if (std::holds_alternative<core::mode::Default>(mode)) {
    co_return co_await install_default(app, std::move(update_info), setup);
  }
  if (const auto* remote = std::get_if<core::mode::Remote>(&mode)) {
    if (!config::UpdateInfo::can_record(remote->channel, remote->tag)) {
      co_return std::unexpected(Error(error::UnsupportedTag{remote->tag}));
    }
    auto created_at = support::DateTime::parse_rfc3339(remote->created_at);
    if (!created_at) co_return std::unexpected(Error(error::ParseDateTime{created_at.error()}));
    Update update{.channel = remote->channel,
                  .tag = remote->tag,
                  .created_at = *created_at,
                  .sources = {named_source(remote->url, setup.package_bases)},
                  .key = setup.release_key,
                  .root_key = setup.root_key,
                  .client = setup.client};
    note_update(update, remote->url);
    co_return co_await install_remote(app, std::move(update_info), std::move(update), setup.moves);
  }
  const auto& local = std::get<core::mode::Local>(mode);
  if (!config::UpdateInfo::can_record(local.channel, local.tag)) {
    co_return std::unexpected(Error(error::UnsupportedTag{local.tag}));
  }
  const std::filesystem::path zip_path = support::path_from_utf8(local.zip_path);
  auto archive = co_await core::run_blocking([&zip_path] { return open_archive_file(zip_path); });
  if (!archive) {
    co_return std::unexpected(Error(error::ReadZip{zip_path, std::move(archive.error())}));
  }
  const Update update{.channel = local.channel,
                      .tag = local.tag,
                      .created_at = {},
                      .sources = {},
                      .key = setup.release_key,
                      .root_key = setup.root_key,
                      .client = setup.client};
  note_update(update, local.zip_path);
  Fetched fetched{.archive = std::move(*archive), .state = {}, .held = {}, .ahead = {}};
  co_return co_await install_local(app, std::move(update_info), update, std::move(fetched),
                                   setup.moves);
}

asio::awaitable<Result> install_default(std::shared_ptr<core::Application> app,
                                        config::UpdateInfo update_info, const Setup& setup) {
  platform::write_stdout("Running default install...\n");

  app->set_state(core::state::CheckingUpdates{});
  std::string versions_url = setup.versions_url;
  std::string list_text;
  auto listed = co_await http::fetch_versions(*setup.client, versions_url, &list_text);
  if (!listed) co_return std::unexpected(Error(std::move(listed.error())));
  // Under a root key the list must be signed by a key of the key list, dated and not older than
  // one accepted before: a server that keeps serving an old list holds installs back only until
  // it expires. The key list is the one beside the packages, mirror by mirror.
  if (setup.root_key) {
    std::vector<std::string> key_lists;
    key_lists.reserve(setup.package_bases.size());
    for (const std::string& base : setup.package_bases) key_lists.push_back(key_list_url(base));
    auto checked = co_await check_version_list(*setup.client, setup.release_key, *setup.root_key,
                                               std::move(versions_url), std::move(list_text),
                                               std::move(key_lists));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  // A release staged for a share of installs is offered by this install's identity, read (or
  // made) only when the list has one.
  std::optional<std::string> identity;
  if (std::ranges::any_of(*listed, [](const http::Version& v) { return v.rollout < 1; })) {
    // An install that can keep no identity is offered no staged release: it would decide
    // differently from run to run.
    identity = co_await core::run_blocking([] { return install_identity(); });
  }
  // A build that checks packages against the studio's keys never takes an install back to an
  // older release: whoever serves the list could otherwise offer a signed release with a known
  // hole. Without a key the list is the studio's word, and a list naming an older release only
  // rolls back.
  auto chosen = choose_release(*listed, update_info, identity,
                               setup.release_key.has_value() || setup.root_key.has_value());
  if (!chosen) co_return std::unexpected(Error(std::move(chosen.error())));
  if (!chosen->reason.empty()) support::log::note(chosen->reason);
  if (!chosen->install) {
    auto launched = launch_client(*app);
    if (!launched) co_return std::unexpected(std::move(launched.error()));
    co_await core::pause(core::kStepPause);
    co_return Result{};
  }
  const http::Version* latest = &chosen->release;

  if (!config::UpdateInfo::can_record(core::Channel::Release, latest->tag)) {
    co_return std::unexpected(Error(error::UnsupportedTag{latest->tag}));
  }
  // The package at each base URL, in order of preference.
  Update update{.channel = core::Channel::Release,
                .tag = latest->tag,
                .created_at = latest->created_at,
                .sources = release_sources(setup.package_bases, latest->tag),
                .key = setup.release_key,
                .root_key = setup.root_key,
                .client = setup.client};
  note_update(update, update.sources.empty() ? std::string() : update.sources.front().package_url);
  co_return co_await install_remote(app, std::move(update_info), std::move(update), setup.moves);
}

}  // namespace velmora::logic
