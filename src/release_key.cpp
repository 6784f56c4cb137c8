// The program's setup: the release public key from the build setting VELMORA_RELEASE_PUBLIC_KEY
// (empty: packages are installed without a signature check).

#include "logic/fetch/verify.h"
#include "program_setup.h"

namespace velmora {

logic::Setup program_setup() {
  return {.release_key = logic::release_key_from(VELMORA_RELEASE_PUBLIC_KEY),
          .package_bases = logic::http::package_bases(),
          .moves = {}};
}

}  // namespace velmora
