// The setup of velmora-updater-proxied: the version API and the packages on a host name that only
// the tests' forward proxy resolves (VELMORA_TEST_PROXIED_BASE, http://updates.velmora.test:PORT).

#include <string>

#include "feed/check_latest.h"
#include "program_setup.h"

namespace velmora {

logic::Setup program_setup() {
  return {.release_key = {},
          .versions_url = logic::http::latest_versions_url(VELMORA_TEST_PROXIED_BASE),
          .package_bases = {std::string(VELMORA_TEST_PROXIED_BASE) + "/packages/"},
          .root_key = {},
          .moves = {}};
}

}  // namespace velmora
