// The release key of velmora-updater-signed: the test-only key pair made at build time.

#include "logic/fetch/verify.h"
#include "test_release_key.h"

namespace {

const bool key_set = [] {
  velmora::logic::set_release_key(VELMORA_TEST_RELEASE_PUBLIC_KEY);
  return true;
}();

}  // namespace
