#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/run.h"
#include "test_support/skip.h"

namespace velmora::test_support {

/// Runs the current test once more in a new process of this test program, started through
/// `prefix` (a program and its arguments that then start the test program, such as `unshare -m`;
/// none: directly) with the environment changed by `env`. The test passed there when the result
/// has status 0 and `passed_alone` holds for its output.
inline RunResult rerun_current_test(const std::vector<std::string>& prefix,
                                    const std::map<std::string, std::optional<std::string>>& env) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = prefix;
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  // This program may run as one shard of several, which the re-run of one test must not be.
  std::map<std::string, std::optional<std::string>> with = env;
  with.try_emplace("GTEST_TOTAL_SHARDS", std::nullopt);
  with.try_emplace("GTEST_SHARD_INDEX", std::nullopt);
  return run(argv, with);
}

/// Whether a re-run's output shows that exactly one test ran and passed.
inline bool passed_alone(const RunResult& result) {
  return result.status == 0 && result.out.find("[  PASSED  ] 1 test.") != std::string::npos;
}

/// The variable that marks a re-run in a private mount namespace.
inline constexpr const char* kPrivateMountsVariable = "VELMORA_TEST_PRIVATE_MOUNTS";

/// Whether this process is the re-run of a test in a private mount namespace of its own.
inline bool in_private_mounts() {
  return std::getenv(kPrivateMountsVariable) != nullptr;
}

}  // namespace velmora::test_support

/// Runs the rest of the current test in a private mount namespace (`unshare -m`), where it may
/// mount file systems that no other process sees: the test is started again there, and here it
/// passes or fails with that run. Skips where namespaces cannot be made (no root).
#define VELMORA_IN_PRIVATE_MOUNTS()                                                          \
  if (!::velmora::test_support::in_private_mounts()) {                                       \
    /* As an unprivileged account the test is skipped by design: the root pass runs it. */   \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";        \
    if (::velmora::test_support::run({"/usr/bin/unshare", "-m", "/bin/true"}).status != 0) { \
      VELMORA_CANNOT_RUN("no private mount namespace here (unshare -m fails)");              \
    }                                                                                        \
    const auto rerun = ::velmora::test_support::rerun_current_test(                          \
        {"/usr/bin/unshare", "-m", "--propagation", "private"},                              \
        {{::velmora::test_support::kPrivateMountsVariable, "1"}});                           \
    EXPECT_TRUE(::velmora::test_support::passed_alone(rerun)) << rerun.out << rerun.err;     \
    return;                                                                                  \
  }
