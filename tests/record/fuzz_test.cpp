// Seeded random mutations of valid update-info files: the reader must never crash, and every
// record that loads must save and load back to the same record. Deterministic: a fixed seed and a
// fixed number of mutations, so a failure is reproduced by running the test again.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "record/ini.h"
#include "record/update_info.h"
#include "support/quote.h"
#include "test_support/temp_dir.h"

namespace velmora::logic::config {
namespace {

constexpr std::uint32_t kSeed = 20210819;
constexpr int kMutations = 10000;

const std::vector<std::string> kSeeds = {
    "[active]\r\ntag=\"release.summer\"\r\n\r\n[debug.nightly]\r\n"
    "created_at=\"2021-08-20T07:00:00+00:00\"\r\n\r\n[release.spring]\r\n"
    "created_at=\"2021-07-01T09:30:00+00:00\"\r\n\r\n[release.summer]\r\n"
    "created_at=\"2021-08-19T18:05:12.250+02:00\"\r\n",
    "\xEF\xBB\xBF; comment\n# another\nstray=1\n[active]\ntag = 'debug.1.2.3' tail\n"
    "[release.1.2]\ncreated_at : 2016-12-31T23:59:60.123456789-05:30\nother=x\n",
    "[debug.a\\\\b\\tc\\v\\f\\x0001]\r\ncreated_at=\"2021-01-01T00:00:00Z\"\r\n"
    "[debug.\xC3\xA9t\xC3\xA9]\r\ncreated_at=\"2021-01-01t00:00:00.5z\"\r\n",
    "[release.x]\rcreated_at=\"0000-01-01T00:00:00+23:59\"\r[release.y]\r"
    "created_at=\"9999-12-31T23:59:59.999999999-23:59\"\r[active]\rtag=\"beta.x\"\r",
    "[release.same]\r\ncreated_at=\"2021-08-19T18:05:12+02:00\"\r\n"
    "[release.other]\r\ncreated_at=\"2021-08-19T16:05:12Z\"\r\n",
};

// Pieces that steer mutations towards the parser's decisions.
const std::vector<std::string> kTokens = {
    "[",
    "]",
    "=",
    ":",
    "\"",
    "'",
    "\\",
    "\\x",
    "\\x0041",
    "\\xd800",
    "\\n",
    "\\v",
    "\r\n",
    "\n",
    "\r",
    ";",
    "#",
    ".",
    " ",
    "\t",
    "active",
    "tag",
    "created_at",
    "release.",
    "debug.",
    "Z",
    "+02:00",
    "-23:59",
    "60",
    "29",
    "02-30",
    ".000000001",
    "\xEF\xBB\xBF",
    "\xC3\xA9",
    "\xFF",
    "\xE2\x82",
    std::string(1, '\0'),
};

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string mutate(std::string text, const std::vector<std::string>& others) {
    const int steps = 1 + static_cast<int>(below(2));
    for (int i = 0; i < steps; ++i) {
      const std::size_t at = below(text.size() + 1);
      switch (below(7)) {
        case 0:  // flip a bit
          if (!text.empty()) text[below(text.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:  // insert a random byte
          text.insert(at, 1, static_cast<char>(below(256)));
          break;
        case 2:  // insert a token
          text.insert(at, kTokens[below(kTokens.size())]);
          break;
        case 3:  // delete a range
          text.erase(at, below(8) + 1);
          break;
        case 4:  // duplicate a range
          text.insert(below(text.size() + 1), text.substr(at, below(40)));
          break;
        case 5:  // replace a character with a digit
          if (!text.empty()) text[below(text.size())] = static_cast<char>('0' + below(10));
          break;
        default:  // splice in part of another file
        {
          const std::string& other = others[below(others.size())];
          const std::size_t from = below(other.size());
          text.insert(at, other.substr(from, below(60)));
        }
      }
    }
    return text;
  }

 private:
  std::mt19937 rng_;
};

// Whether `write` can hold the sections so that `parse` gives them back: it escapes control
// characters and backslashes only, so "]" in a name, "=" or ":" in a key, a quote opening a value,
// a line that would read as a header or a comment, blanks that reading trims, VT and FF (read back
// as letters), a byte-order mark opening the text and a nameless section after the first (read
// as part of the one before) do not come back as they were.
bool ini_representable(const std::vector<ini::Section>& sections) {
  auto blank = [](char c) { return c == ' '; };
  auto plain = [&](std::string_view text) {
    return text.find_first_of("\v\f") == std::string_view::npos &&
           (text.empty() || (!blank(text.front()) && !blank(text.back())));
  };
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const ini::Section& section = sections[i];
    if (section.name) {
      if (!plain(*section.name) || section.name->find(']') != std::string::npos) return false;
    } else if (i > 0 || section.entries.empty()) {
      return false;
    }
    for (std::size_t e = 0; e < section.entries.size(); ++e) {
      const auto& [key, value] = section.entries[e];
      if (!plain(key) || !plain(value)) return false;
      if (key.find_first_of("=:") != std::string::npos) return false;
      if (!key.empty() && std::string_view("[;#").find(key.front()) != std::string_view::npos) {
        return false;
      }
      if (i == 0 && e == 0 && !section.name && key.starts_with("\xEF\xBB\xBF")) return false;
      if (!value.empty() && (value.front() == '"' || value.front() == '\'')) return false;
    }
  }
  return true;
}

TEST(UpdateInfoFuzz, MutatedFilesNeverCrashAndWhatLoadsSavesBackTheSame) {
  Mutator mutator(kSeed);
  test_support::TempDir dir;
  const auto file = dir.path() / "update_info";
  int malformed = 0;
  int content_errors = 0;
  int loaded = 0;
  int through_files = 0;
  int ini_compared = 0;
  testing::internal::CaptureStdout();  // load's "Path:" lines
  for (int i = 0; i < kMutations; ++i) {
    const std::string text = mutator.mutate(kSeeds[i % kSeeds.size()], kSeeds);
    SCOPED_TRACE("mutation " + std::to_string(i) + ": " + support::quoted(text));

    // The INI reader alone: whatever it reads, the writer writes and the reader reads back the
    // same, where the file form can hold it.
    if (auto sections = ini::parse(text)) {
      const std::string written = ini::write(*sections);
      auto again = ini::parse(written);
      if (ini_representable(*sections)) {
        ++ini_compared;
        ASSERT_TRUE(again.has_value()) << "written as " << support::quoted(written);
        EXPECT_EQ(*again, *sections) << "written as " << support::quoted(written);
      }
    } else {
      ++malformed;
    }

    auto info = UpdateInfo::parse(text);
    if (!info) {
      EXPECT_FALSE(info.error().message().empty());
      ++content_errors;
      continue;
    }
    if (*info == UpdateInfo{}) continue;
    ++loaded;
    // Every record that loads saves as itself: what the file form cannot hold is refused when
    // read.
    const std::string saved = info->to_text();
    auto again = UpdateInfo::parse(saved);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *info) << "saved as " << support::quoted(saved);
    EXPECT_EQ(again->to_text(), saved);

    // Now and then through a real file.
    if (i % 25 == 0) {
      ++through_files;
      ASSERT_TRUE(info->save(file).has_value());
      auto from_file = UpdateInfo::load(file);
      ASSERT_TRUE(from_file.has_value());
      EXPECT_EQ(*from_file, *info);
    }
  }
  testing::internal::GetCapturedStdout();
  // The mutations reach the interesting cases; printed so a change of the mutator shows.
  std::printf(
      "%d mutations: %d not INI, %d INI compared after writing, %d content errors, %d loaded "
      "with content and compared after saving, %d through files\n",
      kMutations, malformed, ini_compared, content_errors, loaded, through_files);
  EXPECT_GT(ini_compared, kMutations / 4);
  EXPECT_GT(loaded, kMutations / 20);
  EXPECT_GT(content_errors, kMutations / 40);
  EXPECT_GT(malformed, kMutations / 40);
}

}  // namespace
}  // namespace velmora::logic::config
