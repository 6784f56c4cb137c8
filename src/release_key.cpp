// The program's setup: the release public key from the build setting VELMORA_RELEASE_PUBLIC_KEY
// and the root key of the key list from VELMORA_ROOT_PUBLIC_KEY (both empty: packages are
// installed without a signature check).

#include "build_urls.h"
#include "feed/check_latest.h"
#include "fetch/verify.h"
#include "program_setup.h"

namespace velmora {

logic::Setup program_setup() {
  return {.release_key = logic::release_key_from(VELMORA_RELEASE_PUBLIC_KEY),
          .versions_url = logic::http::latest_versions_url(),
          .package_bases = logic::http::package_bases(),
          .root_key = logic::root_key_from(VELMORA_ROOT_PUBLIC_KEY),
          .moves = {}};
}

}  // namespace velmora
