// The setup of velmora-updater-rooted: the public key of the test-only root key made at build
// time, which signs the key list, and no release key; velmora-updater-rooted-signed
// (VELMORA_TEST_WITH_RELEASE_KEY) has the test-only release key too.

#include "build_urls.h"
#include "feed/check_latest.h"
#include "fetch/verify.h"
#include "program_setup.h"
#include "test_release_key.h"
#include "test_root_key.h"
#include "transport/download.h"

namespace velmora {

logic::Setup program_setup() {
#ifdef VELMORA_TEST_WITH_RELEASE_KEY
  constexpr const char* kReleaseKey = VELMORA_TEST_RELEASE_PUBLIC_KEY;
#else
  constexpr const char* kReleaseKey = "";
#endif
  return {.release_key = logic::release_key_from(kReleaseKey),
          .versions_url = logic::http::latest_versions_url(),
          .package_bases = logic::http::package_bases(),
          .root_key = logic::root_key_from(VELMORA_TEST_ROOT_PUBLIC_KEY),
          .moves = {}};
}

}  // namespace velmora
