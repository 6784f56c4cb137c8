#include "fetch/plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fetch/verify.h"
#include "transport/download.h"

namespace velmora::logic {
namespace {

using platform::IoError;

// The failures a fetch meets, one of each kind.
Error network() {
  return http::Error{http::error::GetRequest{"http://m/p.zip", "timed out"}};
}
Error not_here() {
  return http::answered_with("http://m/p.zip", 503);
}
Error signature_missing() {
  return answered_instead("no signature at http://m/p.zip.minisig (HTTP status 404)",
                          "http://m/p.zip.minisig", 404);
}
Error signature_forbidden() {
  return answered_instead("no signature at http://m/p.zip.minisig (HTTP status 403)",
                          "http://m/p.zip.minisig", 403);
}
Error key_list_old() {
  return error::Verify("the key list at http://m/keys has serial 1");
}
Error package_mismatch() {
  return error::Verify("the package does not match its signature", Category::Damaged);
}
Error disk_full() {
  return error::WriteZip{IoError::os(ENOSPC)};
}
Error delta_failed() {
  return error::Delta{"the old archive cannot be read"};
}

struct DecideCase {
  const char* what;
  Step step;
  Error failure;
  std::size_t sources;
  Next next;
};

TEST(FetchPlan, DecidesEachFailureByItsCategory) {
  const std::vector<DecideCase> cases = {
      // A failed delta gives way to the whole package, whatever it met and wherever.
      {"delta, one source", Step::Delta, delta_failed(), 1, Next::NextWay},
      {"delta, network", Step::Delta, network(), 3, Next::NextWay},
      // One source: every failure ends the update.
      {"one source, network", Step::Whole, network(), 1, Next::Stop},
      {"one source, not here", Step::Trust, signature_missing(), 1, Next::Stop},
      {"one source, refused", Step::Trust, key_list_old(), 1, Next::Stop},
      // Several: what another source may not meet moves on to it.
      {"mirrors, network", Step::Whole, network(), 3, Next::NextSource},
      {"mirrors, resume cut", Step::Resume, network(), 2, Next::NextSource},
      {"mirrors, 5xx", Step::Whole, not_here(), 3, Next::NextSource},
      {"mirrors, signature 404", Step::Trust, signature_missing(), 3, Next::NextSource},
      {"mirrors, key list lags", Step::Trust, key_list_old(), 3, Next::NextSource},
      // What no other source mends ends it there too.
      {"mirrors, signature 403", Step::Trust, signature_forbidden(), 3, Next::Stop},
      {"mirrors, package refused", Step::Whole, package_mismatch(), 3, Next::Stop},
      {"mirrors, disk full", Step::Whole, disk_full(), 3, Next::Stop},
      {"mirrors, internal", Step::Whole, Error(error::Internal{"bad_alloc"}), 3, Next::Stop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.step, &c.failure, c.sources), c.next) << c.what;
  }
  EXPECT_EQ(decide(Step::Whole, nullptr, 1), Next::Done);
  EXPECT_EQ(decide(Step::Delta, nullptr, 3), Next::Done);
}

TEST(FetchPlan, AStopAtWhatTheSourceSentRemovesThePackage) {
  // The trust failed: nothing of this release is kept, whatever the reason.
  EXPECT_TRUE(removes_package(Step::Trust, network()));
  EXPECT_TRUE(removes_package(Step::Trust, signature_forbidden()));
  // The package refused by its check, or answered with a status under a key.
  EXPECT_TRUE(removes_package(Step::Whole, package_mismatch()));
  EXPECT_TRUE(removes_package(Step::Resume, signature_missing()));
  // The network or the disk: the partial file stays for the next run.
  EXPECT_FALSE(removes_package(Step::Whole, network()));
  EXPECT_FALSE(removes_package(Step::Resume, network()));
  EXPECT_FALSE(removes_package(Step::Whole, disk_full()));
}

TEST(FetchPlan, AFileNotHereIsTheServersAnswerAmongSeveralSources) {
  // Alone, the missing signature refuses the package.
  EXPECT_EQ(among_sources(signature_missing(), 1).message(),
            "Failed to verify update:\nno signature at http://m/p.zip.minisig (HTTP status 404)");
  // Among mirrors it is that mirror's answer.
  const Error told = among_sources(signature_missing(), 3);
  EXPECT_EQ(told.message(),
            "HTTP error:\nGET request failed to http://m/p.zip.minisig:\nthe server answered with "
            "HTTP status 404");
  EXPECT_EQ(told.category(), Category::NotHere);
  // Any other answer, and a refusal of what was sent, stay as they are.
  EXPECT_EQ(among_sources(signature_forbidden(), 3).message(), signature_forbidden().message());
  EXPECT_EQ(among_sources(key_list_old(), 3).message(), key_list_old().message());
}

TEST(FetchPlan, SourcesComeFromTheBasesWithTheirKeyLists) {
  const std::vector<std::string> bases = {"http://a/packages/", "http://b/p/"};
  const std::vector<Source> sources = release_sources(bases, "2.0");
  ASSERT_EQ(sources.size(), 2U);
  EXPECT_EQ(sources[0].package_url, http::tag_url("http://a/packages/", "2.0"));
  EXPECT_EQ(sources[0].key_list_url, "http://a/packages/keys");
  EXPECT_EQ(sources[1].package_url, http::tag_url("http://b/p/", "2.0"));
  EXPECT_EQ(sources[1].key_list_url, "http://b/p/keys");
  // A package named by its URL: the key list beside the first base's packages, never one cut
  // from that URL.
  const Source named = named_source("http://elsewhere/x/velmora.zip", bases);
  EXPECT_EQ(named.package_url, "http://elsewhere/x/velmora.zip");
  EXPECT_EQ(named.key_list_url, "http://a/packages/keys");
  EXPECT_EQ(named_source("http://x/v.zip", {}).key_list_url, "");
}

}  // namespace
}  // namespace velmora::logic
