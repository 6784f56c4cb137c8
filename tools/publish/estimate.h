#pragma once

// What a player of the release before downloads of a new package, as `add` tells the studio.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace velmora::publish {

/// What a player with the `previous` release, whose package is `old`, downloads of `package` (its
/// piece index, when it has one, beside it): the line for the studio and the same as a JSON
/// object. Pieces of changed files that `old`'s index holds are counted as taken from `old`, not
/// fetched. Both are empty (the object null) when the previous release has no package for it.
std::pair<std::string, nlohmann::json> delta_estimate(const std::string& previous,
                                                      const std::filesystem::path& old,
                                                      const std::filesystem::path& package);

}  // namespace velmora::publish
