// The setup of velmora-updater-signed: the public key of the test-only key pair made at build
// time.

#include "build_urls.h"
#include "feed/check_latest.h"
#include "fetch/verify.h"
#include "program_setup.h"
#include "test_release_key.h"

namespace velmora {

logic::Setup program_setup() {
  return {.release_key = logic::release_key_from(VELMORA_TEST_RELEASE_PUBLIC_KEY),
          .versions_url = logic::http::latest_versions_url(),
          .package_bases = logic::http::package_bases(),
          .root_key = {},
          .moves = {}};
}

}  // namespace velmora
