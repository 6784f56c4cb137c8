// The release public key of this program, from the build setting VELMORA_RELEASE_PUBLIC_KEY
// (empty: packages are installed without a signature check). Set before main runs, so every
// install sees it.

#include "logic/fetch/verify.h"

namespace {

const bool key_set = [] {
  velmora::logic::set_release_key(VELMORA_RELEASE_PUBLIC_KEY);
  return true;
}();

}  // namespace
