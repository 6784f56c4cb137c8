#pragma once

// The fetch of a release's package, in one place: the sources it may come from, the ways tried
// at each, and the one decision that follows a failure. docs/design.md, "The fetch plan", walks
// through it; fetch/package.h does each step.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/application.h"
#include "error/error.h"
#include "fetch/package.h"
#include "record/update_info.h"

namespace velmora::logic {

/// The sources of release `tag`'s package, one for each of `bases` in order: the package under
/// the base (`http::tag_url`) and the key list beside it (`key_list_url`).
std::vector<Source> release_sources(std::span<const std::string> bases, std::string_view tag);

/// The one source of a package named by its URL: the key list is the one beside the packages
/// under the first of `bases` (none without a base).
Source named_source(std::string url, std::span<const std::string> bases);

/// The steps of the fetch from one source, in order: the trust (key list and signature), then
/// the ways: `Resume` when an earlier run left bytes of the package, else `Delta` (only what
/// changed since the installed version, when its archive is kept) and `Whole`.
enum class Step { Trust, Resume, Delta, Whole };

/// What follows a step.
enum class Next { Done, NextWay, NextSource, Stop };

/// The one decision after each step, from the failure's category (`failure` null: it succeeded,
/// `Done`). A failed delta gives way to the next way, the whole package. Any other failure moves
/// to the next source when the release has several `sources` and another may not fail so
/// (`passes_elsewhere`: `Network`, not reached, cut, stalled after the retries; `NotHere`, 404 or
/// a 5xx; `Refused`, a key list or signature that lags behind or runs ahead); after the last source
/// the update fails with `Mirrors`. Everything else (`Damaged`: a package refused by its signature;
/// `Disk`; `Internal`) stops the update, as does any failure of a single source.
Next decide(Step step, const Error* failure, std::size_t sources);

/// Whether a stop at `failure` in `step` removes what this run holds of the package (the partial
/// file and the archive): a stop at the trust, or at a package its check refused. A stop at the
/// network or the disk keeps the partial file for the next run.
bool removes_package(Step step, const Error& failure);

/// Fetches `update`'s package from its sources in order, each step decided by `decide`, and
/// keeps it as the archive of its tag (`keep_fetched`). With several sources a failure is told
/// as `among_sources` says. With several sources, the source that
/// gave the package, and each that did not and why, are logged.
asio::awaitable<std::expected<Fetched, Error>> fetch_release(std::shared_ptr<core::Application> app,
                                                             const config::UpdateInfo& update_info,
                                                             const Update& update);

}  // namespace velmora::logic
