#pragma once

// The version API and package base URLs this build was configured with: the program's setup
// names them to the update, which has no URL of its own.

#include <string>
#include <vector>

namespace velmora::logic::http {

/// The URL of the release version list: the version API base URL followed by
/// "/v1/client/latestVersions/release".
std::string latest_versions_url();

/// The package base URLs of this build, in order of preference: the setting's text split at
/// spaces (one URL unless mirrors are named).
std::vector<std::string> package_bases();

}  // namespace velmora::logic::http
