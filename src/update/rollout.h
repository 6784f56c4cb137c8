#pragma once

// Staged rollouts: a release listed with a "rollout" fraction is offered to that share of
// installs, each decided by the install's stable random identity.

#include <optional>
#include <string>
#include <string_view>

#include "feed/check_latest.h"

namespace velmora::logic {

/// This install's identity: the 32 hexadecimal digits (128 bits from the system's random source)
/// of `paths::install_id_file()`, made the first time it is needed (owner-only, through a
/// temporary file flushed to the disk before it replaces the file, as the update info is written).
/// A file that holds no identity is replaced, and the log says so; a file that is there but cannot
/// be read is left alone, noted in the log. None when it can be neither read nor made: such an
/// install is offered no staged release. It never leaves the machine.
std::optional<std::string> install_identity();

/// Where the install of `identity` falls for `tag`: a fraction in [0, 1), the first 8 bytes of
/// BLAKE2b-512 of the identity, a zero byte and the tag.
double rollout_point(std::string_view identity, std::string_view tag);

/// Whether a release of `tag` rolled out to `fraction` of installs is offered to the install of
/// `identity`: its point lies below the fraction. Raising the fraction never withdraws it.
bool offered(std::string_view identity, std::string_view tag, double fraction);

/// Whether the listed `version` is offered to the install of `identity` (none: an install that
/// keeps no identity): a release without a share always, a staged one when `offered` says so.
bool offered_to(const std::optional<std::string>& identity, const http::Version& version);

}  // namespace velmora::logic
