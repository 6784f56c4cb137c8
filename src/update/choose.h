#pragma once

// Which release a default run installs, if any, from the version list and the installed record.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "feed/check_latest.h"
#include "record/update_info.h"

namespace velmora::logic {

/// What a default run does after reading the version list.
struct Choice {
  /// Install `release`; otherwise the installed client is started as it is.
  bool install = false;
  /// The release to install (when `install`).
  http::Version release;
  /// Why a listed release is not installed, for the log; empty when the client is simply current.
  std::string reason;
};

/// Chooses from `listed` (the version list, in its order) for the install whose record is
/// `update_info` and whose identity (for staged releases) is `identity`.
///
/// A release is offered to this install when it is not staged, when the install's place for it
/// lies inside its share (`offered`), or when it is the active release: an install keeps a
/// staged release it has whatever later happens to the share. The client is current, and is
/// started, when its active version is of the debug channel or its tag is the newest offered
/// release's. When the list names releases but offers this install none, an installed client is
/// started too (`reason` says so); with no active version that is `EmptyVersionList`, as is an
/// empty list.
///
/// With `never_backwards` (a build that checks packages against the studio's keys), a release is
/// installed only when it is newer by `created_at` than the active release, as the record holds
/// its time: an older or equally old one leaves the active release in place, started, with
/// `reason` naming both. Without a recorded time for the active release, or without
/// `never_backwards`, a newest release whose tag differs is installed, even an older one.
std::expected<Choice, http::Error> choose_release(const std::vector<http::Version>& listed,
                                                  const config::UpdateInfo& update_info,
                                                  const std::optional<std::string>& identity,
                                                  bool never_backwards);

}  // namespace velmora::logic
