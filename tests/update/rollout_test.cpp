#include "update/rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "paths/paths.h"
#include "support/log.h"
#include "test_support/env.h"
#include "test_support/files.h"
#include "test_support/rerun.h"
#include "test_support/temp_dir.h"

namespace velmora::logic {
namespace {

namespace fs = std::filesystem;

// Identities as install_identity makes them: 32 hexadecimal digits.
std::vector<std::string> identities(std::size_t count) {
  std::mt19937_64 random(2026);
  std::vector<std::string> made;
  for (std::size_t i = 0; i < count; ++i) {
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    made.emplace_back(text);
  }
  return made;
}

// 10,000 installs: the share offered a staged release is its fraction within 2 points, each
// install decides the same every time, and raising the fraction withdraws it from none.
TEST(Rollout, OffersTheFractionStablyAndNeverWithdrawsOnARaise) {
  const std::vector<std::string> installs = identities(10000);
  for (const double fraction : {0.01, 0.1, 0.5, 0.9}) {
    std::size_t taken = 0;
    for (const std::string& install : installs) {
      const bool first = offered(install, "2.0", fraction);
      EXPECT_EQ(offered(install, "2.0", fraction), first);
      if (first) {
        ++taken;
        EXPECT_TRUE(offered(install, "2.0", fraction + 0.05)) << install;
      }
    }
    EXPECT_NEAR(static_cast<double>(taken) / static_cast<double>(installs.size()), fraction, 0.02);
  }
  // Releases are decided apart: another tag, another share of the same installs.
  std::size_t both = 0;
  for (const std::string& install : installs) {
    both += offered(install, "2.0", 0.5) && offered(install, "3.0", 0.5) ? 1 : 0;
  }
  EXPECT_NEAR(static_cast<double>(both) / static_cast<double>(installs.size()), 0.25, 0.02);
  EXPECT_FALSE(offered(installs.front(), "2.0", 0.0));
  EXPECT_TRUE(offered(installs.front(), "2.0", 1.0));
}

// Each point as Python's hashlib gives it, apart from this program: the first 8 bytes of
// hashlib.blake2b(identity + b"\\0" + tag).digest(), big-endian, their top 53 bits over 2^53.
TEST(Rollout, ThePointIsTheHashOfTheIdentityAZeroByteAndTheTag) {
  const struct {
    const char* identity;
    const char* tag;
    std::uint64_t first_bytes;
  } cases[] = {
      {"00000000000000000000000000000000", "2.0", 0x410e0c569029c4a3},
      {"00000000000000000000000000000003", "2.0", 0x7665dc6bb4307afc},
      {"0123456789abcdef0123456789abcdef", "2.0", 0x95b3394936ebf574},
      {"0123456789abcdef0123456789abcdef", "3.0", 0x5f1e5585d094046c},
      {"0123456789abcdef0123456789abcdef", "1.10-beta", 0x40e018cd7f2b308d},
      {"ffffffffffffffffffffffffffffffff", "2.0", 0x6bdf24cc5bcb9c9b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.identity) + " " + c.tag);
    const double expected =
        static_cast<double>(c.first_bytes >> 11) / static_cast<double>(std::uint64_t{1} << 53);
    EXPECT_EQ(rollout_point(c.identity, c.tag), expected);
  }
  // Where the identity ends and the tag begins counts: the zero byte keeps these apart.
  EXPECT_NE(rollout_point("00000000000000000000000000000003", "2.0"),
            rollout_point("000000000000000000000000000000032", ".0"));
}

// The release list as the updater reads it, with the product's offer: an install whose point for
// 2.0 is 0.4625 (identity ...03, above) takes 2.0 staged for a half, not for a quarter; an
// install without an identity, and a share that is not a number in (0, 1], never.
TEST(Rollout, TheNewestReleaseOfferedToAnInstallIsTakenFromTheList) {
  const auto listed = [](const std::string& share) {
    const auto document = nlohmann::json::parse(
        R"({"data": [{"created_at": "2026-12-01T10:00:00Z", "tag": "1.0"},
                     {"created_at": "2026-12-08T10:00:00Z", "tag": "2.0", "rollout": )" +
        share + "}]}");
    auto versions = http::listed_versions(document);
    EXPECT_TRUE(versions.has_value());
    return versions.value_or(std::vector<http::Version>{});
  };
  const std::optional<std::string> inside_a_half = "00000000000000000000000000000003";
  const struct {
    std::string share;
    std::optional<std::string> identity;
    const char* taken;
  } cases[] = {
      {"0.5", inside_a_half, "2.0"},  {"0.25", inside_a_half, "1.0"},
      {"1", inside_a_half, "2.0"},    {"1", std::nullopt, "2.0"},
      {"0.5", std::nullopt, "1.0"},   {"0.999", std::nullopt, "1.0"},
      {"1.5", inside_a_half, "1.0"},  {"\"all\"", inside_a_half, "1.0"},
      {"-0.5", inside_a_half, "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rollout " + c.share + (c.identity ? " with" : " without") + " an identity");
    const auto taken = http::newest_offered(
        listed(c.share), [&c](const http::Version& v) { return offered_to(c.identity, v); });
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(taken->tag, c.taken);
  }
}

// The identity is made once, owner-only, and read back the same; a file that holds no identity
// is replaced by a new one, and the log says so.
TEST(InstallIdentity, IsMadeOnceOwnerOnlyAndReplacedWhenDamaged) {
  std::string log;
  support::log::open([&log](std::string_view text) { log += text; });
  test_support::TempDir data;
  test_support::ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
  fs::create_directories(paths::data_dir());
  const auto first = install_identity();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(test_support::read_bytes(paths::install_id_file()), *first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(paths::install_id_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(install_identity(), first);

  test_support::write_bytes(paths::install_id_file(), std::string("not an identity\n"));
  const auto replaced = install_identity();
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(install_identity(), replaced);
  EXPECT_FALSE(fs::exists(paths::install_id_file().string() + ".new"));
  support::log::close();
  EXPECT_NE(log.find("The install identity was damaged (it held \"not an identity\"), a new one is "
                     "made"),
            std::string::npos)
      << log;
}

// A file that is there but cannot be read is left alone: no identity this run, the same file
// (and so the same staged releases) once it can be read again.
TEST(InstallIdentity, AnUnreadableFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file without read permission";
  test_support::TempDir data;
  test_support::ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
  fs::create_directories(paths::data_dir());
  const auto first = install_identity();
  ASSERT_TRUE(first);
  fs::permissions(paths::install_id_file(), fs::perms::none);
  EXPECT_EQ(install_identity(), std::nullopt);
  fs::permissions(paths::install_id_file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(install_identity(), first);
}

// The new identity reaches the disk before its name does: the temporary file is flushed, then
// renamed over install_id, as the update info is. Seen from outside: the system calls of a run
// under strace.
TEST(InstallIdentity, IsFlushedBeforeItReplacesTheFile) {
  test_support::TempDir data;
  const char* inside = std::getenv("VELMORA_TEST_IDENTITY_DATA");
  if (inside != nullptr) {
    test_support::ScopedEnv xdg{"XDG_DATA_HOME", inside};
    fs::create_directories(paths::data_dir());
    ASSERT_TRUE(install_identity());
    return;
  }
  const fs::path trace = data.path() / "trace";
  const auto result = test_support::rerun_current_test(
      {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace.string(), "-e",
       "trace=fsync,fdatasync,rename,renameat,renameat2"},
      {{"VELMORA_TEST_IDENTITY_DATA", data.path().string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string calls = test_support::read_bytes(trace);
  const std::size_t flushed = calls.find("/install_id.new>)");
  const std::size_t renamed = calls.find("install_id.new\", ");
  ASSERT_NE(renamed, std::string::npos) << calls;
  EXPECT_LT(flushed, renamed) << calls;
  EXPECT_NE(calls.rfind("fsync(", flushed), std::string::npos) << calls;
}

}  // namespace
}  // namespace velmora::logic
