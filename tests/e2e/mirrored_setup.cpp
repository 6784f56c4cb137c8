// The setup of velmora-updater-mirrored (with the test-only release key), of
// velmora-updater-mirrored-unsigned and of velmora-updater-mirrored-rooted (with the test-only
// root key alone): packages from three mirrors on loopback ports, in order.

#include <optional>

#include "build_urls.h"
#include "feed/check_latest.h"
#include "fetch/verify.h"
#include "program_setup.h"
#include "transport/download.h"
#ifdef VELMORA_TEST_MIRRORED_SIGNED
#include "test_release_key.h"
#endif
#ifdef VELMORA_TEST_MIRRORED_ROOTED
#include "test_root_key.h"
#endif

namespace velmora {

logic::Setup program_setup() {
#ifdef VELMORA_TEST_MIRRORED_SIGNED
  std::optional<logic::sign::PublicKey> key =
      logic::release_key_from(VELMORA_TEST_RELEASE_PUBLIC_KEY);
#else
  std::optional<logic::sign::PublicKey> key;
#endif
#ifdef VELMORA_TEST_MIRRORED_ROOTED
  std::optional<logic::sign::PublicKey> root = logic::root_key_from(VELMORA_TEST_ROOT_PUBLIC_KEY);
#else
  std::optional<logic::sign::PublicKey> root;
#endif
  return {.release_key = key,
          .versions_url = logic::http::latest_versions_url(),
          .package_bases = logic::http::split_bases(VELMORA_TEST_MIRRORS),
          .root_key = root,
          .moves = {}};
}

}  // namespace velmora
