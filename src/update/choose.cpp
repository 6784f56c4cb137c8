/*
 * Settles in one pass whether to install a listed release or start the client already there. The
 * newest release offered to this install is found first, and the checks after it can only turn the
 * install down: an active debug version, an equal tag, then, if asked for, the recorded time.
 * Nothing is changed here; the caller acts on the returned choice.
 */
#include "update/choose.h"

#include <string_view>
#include <utility>

#include "update/rollout.h"

namespace velmora::logic {

namespace {

// The latest time at which the record holds `tag` in the release channel.
std::optional<support::DateTime> recorded_time(const config::UpdateInfo& update_info,
                                               std::string_view tag) {
  const auto& versions = update_info.release_versions();
  // One tag may stand under several times; the first match from the back is the latest only
  // because the entries run in rising time order.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->second == tag) return it->first;
  }
  return std::nullopt;
}

std::string release_text(std::string_view tag, const support::DateTime& created_at) {
  return std::string(tag) + " of " + created_at.to_rfc3339();
}

}  // namespace

std::expected<Choice, http::Error> choose_release(const std::vector<http::Version>& listed,
                                                  const config::UpdateInfo& update_info,
                                                  const std::optional<std::string>& identity,
                                                  bool never_backwards) {
  const auto active = update_info.active_tag();
  std::optional<std::string_view> active_release;
  // Stays empty for another channel, so a debug tag spelled like a staged release does not get
  // that release offered.
  if (active && active->first == "release") active_release = active->second;

  auto latest = http::newest_offered(listed, [&](const http::Version& v) {
    return offered_to(identity, v) || (active_release && v.tag == *active_release);
  });
  if (!latest) {
    if (listed.empty() || !active) return std::unexpected(std::move(latest.error()));
    // Filled field by field: GCC 12 at -O3 takes the empty release of a designated initialiser
    // for one read uninitialised.
    Choice choice;
    choice.reason = "The version list offers this install none of its " +
                    std::to_string(listed.size()) +
                    " releases (each is staged for a share of installs that leaves it "
                    "out): the installed client is started as it is";
    // `install` is still false and `release` empty here, unlike in the other choices.
    return choice;
  }

  // The tags are names, not ordered versions: the same name is the same release.
  if (active && (active->first == "debug" || active->second == latest->tag)) {
    return Choice{.install = false, .release = std::move(*latest), .reason = {}};
  }
  if (never_backwards && active_release) {
    const auto active_time = recorded_time(update_info, *active_release);
    // Equal times also stay: with 12:00 recorded, a release of 12:00 is declined and one of 12:01
    // installed.
    if (active_time && !(*active_time < latest->created_at)) {
      // Built before `latest` is moved from below, since the text reads its tag and time.
      std::string reason = "Staying on release " + release_text(*active_release, *active_time) +
                           ": the newest release offered to this install, " +
                           release_text(latest->tag, latest->created_at) +
                           ", is not newer, and a release is never replaced by an older one";
      return Choice{.install = false, .release = std::move(*latest), .reason = std::move(reason)};
    }
  }
  return Choice{.install = true, .release = std::move(*latest), .reason = {}};
}

}  // namespace velmora::logic
