/*
 * Passes two URL macros, fixed at compile time, to helpers.
 */
#include "build_urls.h"

#include "feed/check_latest.h"
#include "transport/download.h"

namespace velmora::logic::http {

std::string latest_versions_url() {
  // The argument selects another overload, so this does not recurse.
  return latest_versions_url(VELMORA_VERSION_API_BASE_URL);
}

std::vector<std::string> package_bases() {
  return split_bases(VELMORA_PACKAGE_BASE_URL);
}

}  // namespace velmora::logic::http
