#include "fetch/plan.h"

#include <exception>
#include <optional>
#include <utility>

#include "core/executor.h"
#include "feed/key_list.h"
#include "fetch/delta.h"
#include "paths/paths.h"
#include "support/log.h"
#include "transport/download.h"

namespace velmora::logic {

namespace {

// A source's fetch as it ended: the package, or the failure and what it leads to.
struct Outcome {
  std::expected<Fetched, Error> fetched;
  Next next = Next::Done;
};

// After a failed `step`: the failure as told among the sources, and what it leads to. A stop at
// what the source sent removes what this run holds of the package.
asio::awaitable<Outcome> failed(Step step, Error failure, std::size_t sources, Package& package) {
  failure = among_sources(std::move(failure), sources);
  const Next next = decide(step, &failure, sources);
  if (next == Next::Stop && removes_package(step, failure)) {
    co_await core::run_blocking([&package] { package.refuse(); });
  }
  co_return Outcome{.fetched = std::unexpected(std::move(failure)), .next = next};
}

// The end of a source's fetch after its last way: done, or a failure of the disk (Whole).
Outcome settled(std::expected<Fetched, Error> fetched, std::size_t sources) {
  const Next next = decide(Step::Whole, fetched ? nullptr : &fetched.error(), sources);
  return Outcome{.fetched = std::move(fetched), .next = next};
}

// The whole package from `url` (`fetch_whole`, the rest of it when resumed) and, at once, the
// piece index beside it on the same source (`fetch_index_with_package`), so that the next
// update's delta can take pieces from this archive: no extra round trip, and without the index
// the package installs as before.
using Whole = std::expected<std::unique_ptr<UnpackAhead>, Error>;

// `fetch_whole` into `whole`, what it throws into `thrown`.
asio::awaitable<void> fetch_whole_into(const std::string& url, Package& package,
                                       const http::ProgressFn& show, bool several,
                                       std::optional<Whole>& whole, std::exception_ptr& thrown) {
  try {
    whole.emplace(co_await fetch_whole(url, package, show, several));
  } catch (...) {
    thrown = std::current_exception();
  }
}

asio::awaitable<Whole> fetch_whole_with_index(const std::string& url, Package& package,
                                              const http::ProgressFn& show, bool several) {
  std::optional<Whole> whole;
  std::exception_ptr thrown;
  co_await at_once([&] { return fetch_whole_into(url, package, show, several, whole, thrown); },
                   [&] { return fetch_index_with_package(url, package); });
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*whole);
}

// The package from source `at` of `update`: its trust, the archive an earlier run left whole,
// then the ways in order until one gives the package or a failure is decided otherwise.
asio::awaitable<Outcome> fetch_from(std::shared_ptr<core::Application> app,
                                    const config::UpdateInfo& update_info, const Update& update,
                                    std::size_t at) {
  const Source& source = update.sources[at];
  const std::string& url = source.package_url;
  const std::size_t sources = update.sources.size();
  Package package{.zip_path = paths::update_zip(update.tag),
                  .part = {},
                  .check = {},
                  .index = {},
                  .fetched_index = {},
                  .key_list_to_keep = {},
                  .client = update.client};
  if (auto trusted = co_await begin_check(update, source, package); !trusted) {
    co_return co_await failed(Step::Trust, std::move(trusted.error()), sources, package);
  }
  if (co_await kept_archive_taken(url, package)) {
    co_return settled(co_await reuse_kept(app, package.zip_path), sources);
  }
  co_await open_partial(update, url, package);

  const http::ProgressFn show = [&app](const http::Progress& progress) {
    app->set_state(core::state::Downloading{progress.downloaded, progress.total});
  };
  // Bytes held from an earlier run are continued; otherwise only what changed, else the whole.
  const std::vector<Step> ways = package.part->held() > 0
                                     ? std::vector<Step>{Step::Resume}
                                     : std::vector<Step>{Step::Delta, Step::Whole};
  std::vector<HeldFile> held;
  std::unique_ptr<UnpackAhead> ahead;
  for (const Step way : ways) {
    std::optional<Error> failure;
    if (way == Step::Delta) {
      auto by_delta = co_await fetch_by_delta(update_info, update, url, package, show);
      if (!by_delta) continue;  // no archive to take entries from
      if (*by_delta) {
        held = std::move(**by_delta);
        break;
      }
      failure.emplace(std::move(by_delta->error()));
    } else {
      auto whole = co_await fetch_whole_with_index(url, package, show, sources > 1);
      if (whole) {
        ahead = std::move(*whole);
        break;
      }
      failure.emplace(std::move(whole.error()));
    }
    Outcome outcome = co_await failed(way, std::move(*failure), sources, package);
    if (outcome.next != Next::NextWay) co_return outcome;
  }
  co_return settled(co_await keep_fetched(app, package, std::move(held), std::move(ahead)),
                    sources);
}

}  // namespace

std::vector<Source> release_sources(std::span<const std::string> bases, std::string_view tag) {
  std::vector<Source> sources;
  sources.reserve(bases.size());
  for (const std::string& base : bases) {
    sources.push_back(
        Source{.package_url = http::tag_url(base, tag), .key_list_url = key_list_url(base)});
  }
  return sources;
}

Source named_source(std::string url, std::span<const std::string> bases) {
  Source source;
  source.package_url = std::move(url);
  if (!bases.empty()) source.key_list_url = key_list_url(bases.front());
  return source;
}

Next decide(Step step, const Error* failure, std::size_t sources) {
  if (failure == nullptr) return Next::Done;
  if (step == Step::Delta) return Next::NextWay;
  if (sources > 1 && passes_elsewhere(failure->category())) return Next::NextSource;
  return Next::Stop;
}

bool removes_package(Step step, const Error& failure) {
  if (step == Step::Trust) return true;
  const Category category = failure.category();
  return category == Category::NotHere || category == Category::Refused ||
         category == Category::Damaged;
}

asio::awaitable<std::expected<Fetched, Error>> fetch_release(std::shared_ptr<core::Application> app,
                                                             const config::UpdateInfo& update_info,
                                                             const Update& update) {
  const std::size_t sources = update.sources.size();
  if (sources == 0) co_return std::unexpected(Error(error::Internal{"no package URL"}));
  if (sources == 1) co_return std::move((co_await fetch_from(app, update_info, update, 0)).fetched);
  for (std::size_t at = 0;; ++at) {
    Outcome outcome = co_await fetch_from(app, update_info, update, at);
    const std::string which = "mirror " + std::to_string(at + 1) + " of " +
                              std::to_string(sources) + " (" + update.sources[at].package_url + ")";
    if (outcome.fetched) {
      support::log::note("Package fetched from " + which);
      co_return std::move(outcome.fetched);
    }
    if (outcome.next == Next::Stop) co_return std::move(outcome.fetched);
    const Error& failure = outcome.fetched.error();
    support::log::note("Package not fetched from " + which + ": " + failure.debug().one_line());
    if (at + 1 == sources) {
      co_return std::unexpected(Error(error::Mirrors{.tried = sources,
                                                     .last = failure.message(),
                                                     .last_debug = failure.debug(),
                                                     .last_category = failure.category()}));
    }
  }
}

}  // namespace velmora::logic
