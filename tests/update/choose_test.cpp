#include "update/choose.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::logic {
namespace {

http::Version listed(const char* tag, const char* created_at, double rollout = 1) {
  return {*support::DateTime::parse_rfc3339(created_at), tag, rollout};
}

// A record whose active version is `active` ("release.1.1", say; "" for none), holding the
// release versions `installed` (tag, time).
config::UpdateInfo record(const std::string& active,
                          const std::vector<std::pair<std::string, std::string>>& installed) {
  std::string text;
  if (!active.empty()) text += "[active]\ntag=\"" + active + "\"\n";
  for (const auto& [tag, time] : installed) {
    text += "[release." + tag + "]\ncreated_at=\"" + time + "\"\n";
  }
  return *config::UpdateInfo::parse(text);
}

// What a default run does with each list, for an install on 1.1 (published in December), with and
// without the rule that a keyed build never goes back.
TEST(ChooseRelease, NeverBackwardsInKeyedBuildsAndStagedReleasesKept) {
  const std::vector<std::pair<std::string, std::string>> installed{{"1.0", "2026-11-01T10:00:00Z"},
                                                                   {"1.1", "2026-12-01T10:00:00Z"}};
  // Identities of known places (the first 8 bytes of BLAKE2b-512 of the identity, a zero byte
  // and the tag, as Python's hashlib.blake2b gives them): 0.4456 for 1.1 (720fdad2e50242d8) and
  // 0.8269 for 2.0 (d3b122f483473003).
  const std::string inside = "00000000000000000000000000000009";
  const std::string outside_2 = "00000000000000000000000000000001";
  struct Case {
    const char* name;
    std::vector<http::Version> list;
    std::string active;
    std::optional<std::string> identity;
    bool keyed;
    std::optional<std::string> installs;  // the tag installed; none: the client is started
    bool reason = false;                  // whether the log is told why a release is passed over
    bool empty = false;                   // EmptyVersionList
  };
  const Case cases[] = {
      {"newer release",
       {listed("1.1", "2026-12-01T10:00:00Z"), listed("2.0", "2027-01-01T10:00:00Z")},
       "release.1.1",
       std::nullopt,
       true,
       "2.0"},
      {"current",
       {listed("1.1", "2026-12-01T10:00:00Z")},
       "release.1.1",
       std::nullopt,
       true,
       std::nullopt},
      {"only an older release, keyed",
       {listed("1.0", "2026-11-01T10:00:00Z")},
       "release.1.1",
       std::nullopt,
       true,
       std::nullopt,
       true},
      {"only an older release, without a key",
       {listed("1.0", "2026-11-01T10:00:00Z")},
       "release.1.1",
       std::nullopt,
       false,
       "1.0"},
      {"an older release at the same instant, keyed",
       {listed("0.9", "2026-12-01T10:00:00Z")},
       "release.1.1",
       std::nullopt,
       true,
       std::nullopt,
       true},
      {"older offered, newer staged away, keyed",
       {listed("1.0", "2026-11-01T10:00:00Z"), listed("2.0", "2027-01-01T10:00:00Z", 0.5)},
       "release.1.1",
       outside_2,
       true,
       std::nullopt,
       true},
      // A share lowered below this install's place: it keeps the release it has.
      {"active release's share lowered",
       {listed("1.0", "2026-11-01T10:00:00Z"), listed("1.1", "2026-12-01T10:00:00Z", 0.3)},
       "release.1.1",
       inside,
       false,
       std::nullopt},
      {"active release's share lowered, no identity",
       {listed("1.0", "2026-11-01T10:00:00Z"), listed("1.1", "2026-12-01T10:00:00Z", 0.3)},
       "release.1.1",
       std::nullopt,
       false,
       std::nullopt},
      {"everything staged away",
       {listed("2.0", "2027-01-01T10:00:00Z", 0.5)},
       "release.1.1",
       outside_2,
       false,
       std::nullopt,
       true},
      {"everything staged away, nothing installed",
       {listed("2.0", "2027-01-01T10:00:00Z", 0.5)},
       "",
       outside_2,
       false,
       std::nullopt,
       false,
       true},
      {"empty list", {}, "release.1.1", std::nullopt, true, std::nullopt, false, true},
      {"first install, keyed",
       {listed("1.0", "2026-11-01T10:00:00Z")},
       "",
       std::nullopt,
       true,
       "1.0"},
      // The record holds no time for the active release (a local install): nothing to compare.
      {"active release without a time, keyed",
       {listed("1.0", "2026-11-01T10:00:00Z")},
       "release.0.5",
       std::nullopt,
       true,
       "1.0"},
      {"debug active",
       {listed("1.0", "2026-11-01T10:00:00Z")},
       "debug.x",
       std::nullopt,
       true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_release(c.list, record(c.active, installed), c.identity, c.keyed);
    if (c.empty) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().message(), "No updates available");
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_EQ(chosen->install, c.installs.has_value());
    if (c.installs) {
      EXPECT_EQ(chosen->release.tag, *c.installs);
    }
    EXPECT_EQ(!chosen->reason.empty(), c.reason) << chosen->reason;
  }
}

TEST(ChooseRelease, TheReasonNamesBothReleases) {
  const auto chosen =
      choose_release({listed("1.0", "2026-11-01T10:00:00Z")},
                     record("release.1.1", {{"1.1", "2026-12-01T10:00:00Z"}}), std::nullopt, true);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->reason,
            "Staying on release 1.1 of 2026-12-01T10:00:00+00:00: the newest release offered to "
            "this install, 1.0 of 2026-11-01T10:00:00+00:00, is not newer, and a release is never "
            "replaced by an older one");
}

}  // namespace
}  // namespace velmora::logic
