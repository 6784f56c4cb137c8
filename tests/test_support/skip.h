#pragma once

// A test that cannot run what it claims here: skipped on a developer's machine, a failure under
// CI (the variable CI set), where every test must run. Skips by design (the as-root cases that
// the unprivileged pass runs) use GTEST_SKIP directly.

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::test_support {

/// Whether this run is CI's.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace velmora::test_support

#define VELMORA_CANNOT_RUN(reason)                 \
  do {                                             \
    if (::velmora::test_support::under_ci()) {     \
      FAIL() << "cannot run under CI: " << reason; \
    }                                              \
    GTEST_SKIP() << reason;                        \
  } while (false)
