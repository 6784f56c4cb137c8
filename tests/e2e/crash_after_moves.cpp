// velmora-updater-crashing: the program, ending itself at once (no clean-up, as a crash or a
// power cut would) after as many moves into the client folder as the environment variable
// VELMORA_TEST_CRASH_AFTER_MOVES says, counting from the journal's writing (0). Built for the
// tests only; without the variable it is the plain program.

#ifdef _WIN32
// Without <winsock.h>, which would come before the <winsock2.h> that Asio includes.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <cstddef>
#include <cstdlib>

#include "build_urls.h"
#include "feed/check_latest.h"
#include "fetch/verify.h"
#include "program_setup.h"

namespace {

// The status of the ended process.
constexpr int kCrashed = 137;

std::size_t crash_after = 0;

void crash(std::size_t moved) {
  if (moved < crash_after) return;
#ifdef _WIN32
  // As a crash ends a process: no thread finishes anything, no library is told.
  ::TerminateProcess(::GetCurrentProcess(), kCrashed);
#endif
  std::_Exit(kCrashed);
}

}  // namespace

namespace velmora {

logic::Setup program_setup() {
  logic::Setup setup{.release_key = logic::release_key_from(VELMORA_RELEASE_PUBLIC_KEY),
                     .versions_url = logic::http::latest_versions_url(),
                     .package_bases = logic::http::package_bases(),
                     .root_key = logic::root_key_from(VELMORA_ROOT_PUBLIC_KEY),
                     .moves = {}};
  if (const char* after = std::getenv("VELMORA_TEST_CRASH_AFTER_MOVES")) {
    crash_after = std::strtoull(after, nullptr, 10);
    setup.moves.moved = crash;
  }
  return setup;
}

}  // namespace velmora
