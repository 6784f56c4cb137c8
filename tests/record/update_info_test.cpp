/*
 * Checks the update record from three sides: reading its INI text, changing it in memory, and
 * saving it to disk. Text becomes an `UpdateInfo` through `parse` or `load`, and goes back through
 * `to_text`, `save` or the two-step `prepare_save` and `commit`. Versions are kept per channel in
 * order of their time, so tests compare both the containers and the exact text. The file tests
 * share a fixture with a temporary folder, whose listing shows whether a save left anything
 * behind. Failed saves are provoked through the file system and must leave the old bytes in place.
 */
#include "record/update_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "support/quote.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::logic::config {

// Stands outside the unnamed namespace, next to `UpdateInfo`, because googletest finds `PrintTo`
// through the namespace of the printed type.
void PrintTo(const UpdateInfo& info, std::ostream* out) {
  *out << info.to_text();
}

namespace {

using core::Channel;
using support::DateTime;
namespace fs = std::filesystem;

// Uses `EXPECT_TRUE`, as the `ASSERT_` macros cannot be used in a function that returns a value. A
// bad time literal therefore marks the test as failed and goes on with a default `DateTime`.
DateTime at(std::string_view text) {
  auto parsed = DateTime::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(DateTime{});
}

using test_support::expect_os_error;
using test_support::read_bytes;
using test_support::write_bytes;

// The record of the file example: active release summer, two release versions and one debug.
UpdateInfo example() {
  UpdateInfo info;
  info.set_active_tag(Channel::Release, "summer");
  // Inserted before the older "spring" on purpose of order: the record sorts by time, so "spring"
  // still comes first when it is read or written.
  info.insert(Channel::Release, "summer", at("2021-08-19T18:05:12.25+02:00"));
  info.insert(Channel::Release, "spring", at("2021-07-01T09:30:00Z"));
  info.insert(Channel::Debug, "nightly", at("2021-08-20T07:00:00Z"));
  return info;
}

// Debug sections come before release ones, and each group runs from the oldest time to the newest.
// Times are in the written form: `Z` becomes `+00:00` and the fraction `.25` is filled up to
// `.250`.
constexpr std::string_view kExampleFile =
    "[active]\r\n"
    "tag=\"release.summer\"\r\n"
    "\r\n"
    "[debug.nightly]\r\n"
    "created_at=\"2021-08-20T07:00:00+00:00\"\r\n"
    "\r\n"
    "[release.spring]\r\n"
    "created_at=\"2021-07-01T09:30:00+00:00\"\r\n"
    "\r\n"
    "[release.summer]\r\n"
    "created_at=\"2021-08-19T18:05:12.250+02:00\"\r\n";

// Googletest creates a new fixture object for each test, so every test starts with its own
// `TempDir` and no `update_info` in it.
class UpdateInfoFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "update_info"; }
  // Names in the folder, the file itself included; a leftover temporary file shows here.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      out.push_back(entry.path().filename().string());
    }
    // `directory_iterator` gives entries in no fixed order, so they are sorted before being
    // compared with a list.
    std::sort(out.begin(), out.end());
    return out;
  }
  test_support::TempDir dir_;
};

TEST_F(UpdateInfoFile, SavesTheExampleByteForByte) {
  ASSERT_TRUE(example().save(file()).has_value());
  EXPECT_EQ(read_bytes(file()), kExampleFile);
  // With one name left in the folder, the temporary file used by the save is known to be gone.
  EXPECT_EQ(names(), std::vector<std::string>{"update_info"});
  auto loaded = UpdateInfo::load(file());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, example());
}

TEST_F(UpdateInfoFile, LoadsTheExample) {
  write_bytes(file(), kExampleFile);
  auto loaded = UpdateInfo::load(file());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->active_tag().has_value());
  EXPECT_EQ(loaded->active_tag()->first, "release");
  EXPECT_EQ(loaded->active_tag()->second, "summer");
  ASSERT_EQ(loaded->release_versions().size(), 2u);
  // The first entry is the earliest version and the last the newest: "spring" of July, then
  // "summer" of August.
  EXPECT_EQ(loaded->release_versions().begin()->second, "spring");
  // The key keeps the offset it was written with, +02:00 or 7200 seconds, instead of being turned
  // into UTC.
  EXPECT_EQ(loaded->release_versions().rbegin()->first.offset_seconds(), 7200);
  EXPECT_EQ(loaded->release_versions().rbegin()->first.nanosecond(), 250'000'000u);
  ASSERT_EQ(loaded->debug_versions().size(), 1u);
  EXPECT_EQ(loaded->debug_versions().begin()->second, "nightly");
}

TEST_F(UpdateInfoFile, LoadPrintsTheQuotedPath) {
  // The name holds a backslash and a double quote, the characters that quoting has to escape. No
  // such file exists, so the path is printed even when there is nothing to load.
  const fs::path odd = dir_.path() / "a\\b\"c";
  testing::internal::CaptureStdout();
  auto loaded = UpdateInfo::load(odd);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Path: " + support::quoted(odd.string()) + "\n");
  EXPECT_NE(support::quoted(odd.string()).find("a\\\\b\\\"c\""), std::string::npos);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, UpdateInfo{});
}

// Text that is not valid INI counts as no record at all and gives an empty one. Valid INI with
// wrong content is treated differently: it ends in an error, as the `ContentErrorsEndTheLoad`
// cases show.
TEST_F(UpdateInfoFile, UnusableFilesLoadAsAnEmptyRecord) {
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"empty", ""},
      {"not UTF-8", "[active]\r\ntag=\"release.\xFF\"\r\n"},
      {"malformed", "[active]\r\ntag=\"release.a\r\n"},
      {"not INI at all", "\x89PNG\r\n\x1a\n"},
  };
  for (const auto& [label, content] : contents) {
    SCOPED_TRACE(label);
    write_bytes(file(), content);
    auto loaded = UpdateInfo::load(file());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, UpdateInfo{});
  }
  {
    SCOPED_TRACE("missing");
    // Clears the path for both remaining cases: the load of a missing file, and the folder that is
    // created under the same name afterwards.
    fs::remove(file());
    auto loaded = UpdateInfo::load(file());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, UpdateInfo{});
  }
  {
    SCOPED_TRACE("a folder");
    fs::create_directory(file());
    auto loaded = UpdateInfo::load(file());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, UpdateInfo{});
  }
}

// Saves each record over the one before it and loads it back, with values at the edges of what the
// file can hold.
TEST_F(UpdateInfoFile, RoundTripsRecords) {
  std::vector<UpdateInfo> records(4);
  records[0].set_active_tag(Channel::Debug, "1.2.3-rc.1");
  records[0].insert(Channel::Debug, "1.2.3-rc.1", at("2021-08-19T18:05:12.123456789-05:30"));
  // The tag has dots of its own. A section name is split at the first dot only, so `debug.v.0.9`
  // gives channel debug and tag v.0.9.
  records[0].insert(Channel::Debug, "v.0.9", at("2021-08-19T18:05:12.000001+14:00"));
  // Second 60 is a leap second and has to survive the round trip, not roll over into the next
  // minute.
  records[0].insert(Channel::Release, "1.2", at("2016-12-31T23:59:60.5+01:00"));
  // The first moment of year 0 with the largest negative offset; in UTC it is 23:59 on the same
  // day, so the instant stays within the year. The entry for year 9999 below does the same from
  // the other end, with +23:59.
  records[0].insert(Channel::Release, "", at("0000-01-01T00:00:00-23:59"));
  records[0].insert(Channel::Release, "2.0", at("9999-12-31T23:59:59.999999999+23:59"));
  // The active tag is a quoted value and may contain `]`. The tag inserted next becomes a section
  // name, where `]` would end the header, so it is left out there.
  records[1].set_active_tag(Channel::Release, "gr\xC3\xBCn; #1 [x] = y: \\z");
  records[1].insert(Channel::Release, "gr\xC3\xBCn; #1 [x = y: \\z", at("2021-01-01T00:00:00Z"));
  records[1].insert(Channel::Release, "tab\there\nnl\x01\x7f", at("2021-01-02T00:00:00Z"));
  // An empty tag is still an active tag: it differs from having none, and the loaded record must
  // keep that difference.
  records[2].set_active_tag(Channel::Release, "");
  // records[3] stays empty.
  for (const UpdateInfo& record : records) {
    SCOPED_TRACE(record.to_text());
    ASSERT_TRUE(record.save(file()).has_value());
    auto loaded = UpdateInfo::load(file());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, record);
  }
  // The empty record was saved last. Its text is empty, so the file must be too, with nothing left
  // from the records before it.
  EXPECT_EQ(read_bytes(file()), "");
}

TEST_F(UpdateInfoFile, SaveReplacesTheWholeFile) {
  // Far longer than the new text, so that any old bytes remaining past its end would show.
  write_bytes(file(), std::string(10'000, 'x'));
  UpdateInfo info;
  info.set_active_tag(Channel::Release, "a");
  ASSERT_TRUE(info.save(file()).has_value());
  EXPECT_EQ(read_bytes(file()), "[active]\r\ntag=\"release.a\"\r\n");
  EXPECT_EQ(names(), std::vector<std::string>{"update_info"});
}

// One text that reads as INI but is refused for its content, with the expected `message` and the
// one-line debug form in `detail`.
struct ContentCase {
  std::string label;
  std::string text;
  std::string message;
  std::string detail;
};

// Also fixes the order of checks within a version section: `created_at` must be present, then must
// parse, and the channel is examined after that. `[foo.bar]` without a time therefore reports the
// missing key, not the unknown channel.
TEST(UpdateInfoParse, ContentErrorsEndTheLoad) {
  // A valid time line for the cases whose fault lies elsewhere, so that the time cannot be what
  // fails.
  const std::string good = "created_at=\"2021-08-19T18:05:12Z\"\r\n";
  const std::vector<ContentCase> cases = {
      {"version without created_at", "[release.1.2]\r\ntag=\"x\"\r\n",
       "Missing created_at key for update 1.2 on channel release",
       "MissingCreatedAtKey(\"1.2\", \"release\")"},
      {"unknown channel without created_at: the key is examined first", "[foo.bar]\r\n",
       "Missing created_at key for update bar on channel foo",
       "MissingCreatedAtKey(\"bar\", \"foo\")"},
      {"unknown channel with a bad time: the time is examined first",
       "[foo.bar]\r\ncreated_at=\"yesterday\"\r\n",
       "Failed to parse created_at DateTime for update bar on channel foo:\n"
       "input contains invalid characters",
       "ParseDateTime(\"bar\", \"foo\", Invalid)"},
      {"unknown channel", "[foo.bar]\r\n" + good, "Unrecognized update channel foo",
       "UnrecognizedChannel(\"foo\")"},
      {"empty channel", "[.bar]\r\n" + good, "Unrecognized update channel ",
       "UnrecognizedChannel(\"\")"},
      {"channel compared exactly", "[Release.x]\r\n" + good, "Unrecognized update channel Release",
       "UnrecognizedChannel(\"Release\")"},
      {"time with text left over", "[debug.n]\r\ncreated_at=\"2021-08-19T18:05:12Z \"\r\n",
       "Failed to parse created_at DateTime for update n on channel debug:\ntrailing input",
       "ParseDateTime(\"n\", \"debug\", TooLong)"},
      {"impossible date", "[debug.n]\r\ncreated_at=\"2021-02-30T18:05:12Z\"\r\n",
       "Failed to parse created_at DateTime for update n on channel debug:\n"
       "no possible date and time matching input",
       "ParseDateTime(\"n\", \"debug\", Impossible)"},
      {"month out of range", "[debug.n]\r\ncreated_at=2021-13-01T00:00:00Z\r\n",
       "Failed to parse created_at DateTime for update n on channel debug:\n"
       "input is out of range",
       "ParseDateTime(\"n\", \"debug\", OutOfRange)"},
      {"empty time", "[debug.n]\r\ncreated_at=\r\n",
       "Failed to parse created_at DateTime for update n on channel debug:\n"
       "premature end of input",
       "ParseDateTime(\"n\", \"debug\", TooShort)"},
      {"first failing section in file order",
       "[release.a]\r\n" + good + "\r\n[beta.b]\r\n" + good + "\r\n[release.c]\r\n",
       "Unrecognized update channel beta", "UnrecognizedChannel(\"beta\")"},
      {"active section without tag", "[active]\r\nTag=\"release.a\"\r\n", "Invalid active section",
       "InvalidActiveSection"},
      {"active value without a dot", "[active]\r\ntag=\"release\"\r\n", "Invalid active section",
       "InvalidActiveSection"},
      // Hand-edited tags that read, but that the file cannot carry back as they are.
      {"a \"]\" in a section name", "[release.a\\]b]\r\n" + good,
       "Unsupported tag \"a]b\" on channel release: it cannot be recorded in the update info.",
       "UnsupportedTag(\"a]b\", \"release\")"},
      {"a VT in a section name", "[debug.a\vb]\r\n" + good,
       "Unsupported tag \"a\vb\" on channel debug: it cannot be recorded in the update info.",
       "UnsupportedTag(\"a\\u{b}b\", \"debug\")"},
      {"a blank that writing leaves for reading to trim", "[release.a\\x0020]\r\n" + good,
       "Unsupported tag \"a \" on channel release: it cannot be recorded in the update info.",
       "UnsupportedTag(\"a \", \"release\")"},
      {"a quote in the active value", "[active]\r\ntag=release.a\"b\r\n",
       "Unsupported tag \"a\"b\" on channel release: it cannot be recorded in the update info.",
       "UnsupportedTag(\"a\\\"b\", \"release\")"},
      {"a quote in a single-quoted active value", "[active]\r\ntag='beta.x\"y'\r\n",
       "Unsupported tag \"x\"y\" on channel beta: it cannot be recorded in the update info.",
       "UnsupportedTag(\"x\\\"y\", \"beta\")"},
      {"a later active section is still checked",
       "[active]\r\ntag=\"release.a\"\r\n[active]\r\ntag=x\r\n", "Invalid active section",
       "InvalidActiveSection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = UpdateInfo::parse(c.text);
    // Must hold before `error()` is used below; a text that loads by mistake ends the test here.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.message);
    EXPECT_EQ(parsed.error().debug().one_line(), c.detail);
  }
}

// Keys before the first header and sections without a dot, such as `[release]` and `[notes]`, are
// passed over. Of several `[active]` sections the last one counts, but within a section the first
// key of a name counts, so the result is release.1.2 and neither beta.x nor debug.ignored.
TEST(UpdateInfoParse, ReadsSectionsAsTheirNamesSay) {
  auto parsed = UpdateInfo::parse(
      "tag=\"release.early\"\r\n"
      "[active]\r\ntag=\"beta.x\"\r\n"
      "[active]\r\nextra=1\r\ntag=\"release.1.2\"\r\ntag=\"debug.ignored\"\r\n"
      "[release]\r\ncreated_at=\"not read\"\r\n"
      "[notes]\r\n"
      "[release.1.2]\r\nother=x\r\ncreated_at=\"2021-08-19T18:05:12Z\"\r\n"
      "created_at=\"ignored\"\r\n"
      "[debug.]\r\ncreated_at=\"2021-08-19T18:05:12+02:00\"\r\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_TRUE(parsed->active_tag().has_value());
  EXPECT_EQ(parsed->active_tag()->first, "release");
  EXPECT_EQ(parsed->active_tag()->second, "1.2");
  ASSERT_EQ(parsed->release_versions().size(), 1u);
  EXPECT_EQ(parsed->release_versions().begin()->second, "1.2");
  ASSERT_EQ(parsed->debug_versions().size(), 1u);
  EXPECT_EQ(parsed->debug_versions().begin()->second, "");
  // Written back as read: created_at with +00:00, tags unchanged.
  EXPECT_EQ(parsed->to_text(),
            "[active]\r\ntag=\"release.1.2\"\r\n\r\n"
            "[debug.]\r\ncreated_at=\"2021-08-19T18:05:12+02:00\"\r\n\r\n"
            "[release.1.2]\r\ncreated_at=\"2021-08-19T18:05:12+00:00\"\r\n");

  // The active tag accepts a channel that version sections do not: `beta.x` loads here, while a
  // `[beta.b]` section ends the load with an unrecognized channel.
  auto beta = UpdateInfo::parse("[active]\r\ntag=beta.x\r\n");
  ASSERT_TRUE(beta.has_value());
  EXPECT_EQ(beta->active_tag()->first, "beta");
  EXPECT_EQ(beta->active_tag()->second, "x");
  EXPECT_EQ(beta->to_text(), "[active]\r\ntag=\"beta.x\"\r\n");
}

// All three times are the same instant: 18:05:12 at +02:00 and 11:35:12 at -04:30 are both
// 16:05:12 in UTC. They share one entry, which keeps the first key with its +02:00 and ends up
// with the last tag.
TEST(UpdateInfoParse, SameInstantKeepsTheFirstKeyAndTakesTheLastTag) {
  auto parsed = UpdateInfo::parse(
      "[release.first]\r\ncreated_at=\"2021-08-19T18:05:12+02:00\"\r\n"
      "[release.second]\r\ncreated_at=\"2021-08-19T16:05:12Z\"\r\n"
      "[release.third]\r\ncreated_at=\"2021-08-19T11:35:12-04:30\"\r\n");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->release_versions().size(), 1u);
  const auto& [key, tag] = *parsed->release_versions().begin();
  EXPECT_EQ(tag, "third");
  EXPECT_EQ(key.offset_seconds(), 7200);
  EXPECT_EQ(parsed->to_text(), "[release.third]\r\ncreated_at=\"2021-08-19T18:05:12+02:00\"\r\n");
}

TEST(UpdateInfoRecord, InsertKeepsAnEqualInstantsKey) {
  UpdateInfo info;
  info.insert(Channel::Debug, "a", at("2021-08-19T18:05:12+02:00"));
  info.insert(Channel::Debug, "b", at("2021-08-19T16:05:12Z"));
  // One nanosecond later is another instant, so this adds a second entry instead of replacing the
  // tag of the first.
  info.insert(Channel::Debug, "c", at("2021-08-19T16:05:12.000000001Z"));
  ASSERT_EQ(info.debug_versions().size(), 2u);
  EXPECT_EQ(info.debug_versions().begin()->second, "b");
  EXPECT_EQ(info.debug_versions().begin()->first.to_rfc3339(), "2021-08-19T18:05:12+02:00");
  EXPECT_TRUE(info.release_versions().empty());

  // Equality compares keys with their offsets.
  UpdateInfo other;
  // The same instant as the key in `info`, but with offset 0 instead of 7200. The tags match, so
  // the offset alone makes the records differ.
  other.insert(Channel::Debug, "b", at("2021-08-19T16:05:12Z"));
  other.insert(Channel::Debug, "c", at("2021-08-19T16:05:12.000000001Z"));
  EXPECT_FALSE(info == other);
}

// A tag installed again (published again under another time) stands once, at the time of the
// later install, wherever that time lies; the record saves and loads back as it is.
TEST(UpdateInfoRecord, ATagInstalledAgainTakesTheTimeOfTheLaterInstall) {
  struct Case {
    const char* label;
    const char* again;  // the time that "a" comes with the second time
    const char* text;
  };
  // Expected texts follow the order of instants. In the first case a moves to
  // 2024-02-29T23:00:00.5 in UTC, which is past b. In the last, 01:00 at +01:00 is exactly the
  // time of b, so a takes over that entry: tag b disappears and the key keeps its own +00:00.
  const Case cases[] = {
      {"published later, past another tag", "2024-03-01T00:00:00.5+01:00",
       "[active]\r\ntag=\"release.a\"\r\n\r\n"
       "[debug.a]\r\ncreated_at=\"2024-01-04T00:00:00+00:00\"\r\n\r\n"
       "[release.b]\r\ncreated_at=\"2024-02-01T00:00:00+00:00\"\r\n\r\n"
       "[release.a]\r\ncreated_at=\"2024-03-01T00:00:00.500+01:00\"\r\n"},
      {"published earlier", "2023-12-01T00:00:00Z",
       "[active]\r\ntag=\"release.a\"\r\n\r\n"
       "[debug.a]\r\ncreated_at=\"2024-01-04T00:00:00+00:00\"\r\n\r\n"
       "[release.a]\r\ncreated_at=\"2023-12-01T00:00:00+00:00\"\r\n\r\n"
       "[release.b]\r\ncreated_at=\"2024-02-01T00:00:00+00:00\"\r\n"},
      {"at the time of another tag, which it takes", "2024-02-01T01:00:00+01:00",
       "[active]\r\ntag=\"release.a\"\r\n\r\n"
       "[debug.a]\r\ncreated_at=\"2024-01-04T00:00:00+00:00\"\r\n\r\n"
       "[release.a]\r\ncreated_at=\"2024-02-01T00:00:00+00:00\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpdateInfo info;
    // A later active version replaces the earlier one: the file names one.
    info.set_active_tag(Channel::Debug, "x.y");
    info.insert(Channel::Release, "a", at("2024-01-01T00:00:00Z"));
    info.insert(Channel::Release, "b", at("2024-02-01T00:00:00Z"));
    // The same tag on the other channel. It has to stay where it is when the release a is inserted
    // again, as the channels are kept apart.
    info.insert(Channel::Debug, "a", at("2024-01-04T00:00:00Z"));
    // The second install of release a: its entry of 2024-01-01 must go, or the tag would stand
    // twice.
    info.insert(Channel::Release, "a", at(c.again));
    info.set_active_tag(Channel::Release, "a");
    EXPECT_EQ(info.to_text(), c.text);
    auto back = UpdateInfo::parse(info.to_text());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, info);
  }
}

// `to_text` writes such a tag without refusing it, and the text still parses, but into a different
// tag. This is the loss that `can_record` reports and that makes `save` fail.
TEST(UpdateInfoRecord, EscapesTagsAndReadsVtAndFfBackAsLetters) {
  UpdateInfo info;
  info.set_active_tag(Channel::Release, "a\\b\tc\v\f\x01");
  info.insert(Channel::Debug, "a\\b\tc\v\f\x01", at("2021-01-01T00:00:00Z"));
  const std::string text = info.to_text();
  EXPECT_EQ(text,
            "[active]\r\ntag=\"release.a\\\\b\\tc\\v\\f\\x0001\"\r\n\r\n"
            "[debug.a\\\\b\\tc\\v\\f\\x0001]\r\ncreated_at=\"2021-01-01T00:00:00+00:00\"\r\n");
  auto parsed = UpdateInfo::parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->active_tag()->second, "a\\b\tcvf\x01");
  EXPECT_EQ(parsed->debug_versions().begin()->second, "a\\b\tcvf\x01");
}

// A failed save returns the operating-system error, leaves the file as it was and removes its
// temporary file. The tests run as root, so the failures are ones that permissions cannot cause.
TEST_F(UpdateInfoFile, FailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(example().save(file()).has_value());
  // The temporary file's name is taken by a folder with something in it.
  fs::create_directories(dir_.path() / "update_info.tmp" / "inside");
  UpdateInfo other;
  other.set_active_tag(Channel::Debug, "new");
  auto saved = other.save(file());
  ASSERT_FALSE(saved.has_value());
  expect_os_error(saved.error(), EISDIR);
  EXPECT_EQ(read_bytes(file()), kExampleFile);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "update_info.tmp" / "inside"));
}

// A save in two steps: the temporary file is written first and replaces the file only when
// committed; left uncommitted, or failing to commit, it is removed and the file stays as it was.
TEST_F(UpdateInfoFile, APreparedSaveReplacesTheFileOnlyWhenCommitted) {
  ASSERT_TRUE(example().save(file()).has_value());
  UpdateInfo other;
  other.set_active_tag(Channel::Debug, "new");
  {
    // Lives only inside this block. Leaving the block without `commit` destroys the prepared save,
    // and with it the temporary file, as the folder listing after the block confirms.
    auto prepared = other.prepare_save(file());
    ASSERT_TRUE(prepared.has_value());
    // The whole new text is already on disk at this point, while the real file still has the old
    // one.
    EXPECT_EQ(read_bytes(dir_.path() / "update_info.tmp"), other.to_text());
    EXPECT_EQ(read_bytes(file()), kExampleFile);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"update_info"});
  EXPECT_EQ(read_bytes(file()), kExampleFile);

  // Works under the same temporary name as the abandoned attempt, which must have freed it.
  auto prepared = other.prepare_save(file());
  ASSERT_TRUE(prepared.has_value());
  ASSERT_TRUE(prepared->commit().has_value());
  EXPECT_TRUE(prepared->committed());
  EXPECT_EQ(read_bytes(file()), other.to_text());
  EXPECT_EQ(names(), std::vector<std::string>{"update_info"});

  // What takes the file's place after the preparation fails the commit.
  auto late = example().prepare_save(file());
  ASSERT_TRUE(late.has_value());
  // Swaps the file for a folder that is not empty, after the preparation has succeeded. A file
  // cannot be renamed over a folder, so the failure can appear only in `commit`.
  fs::remove(file());
  fs::create_directories(file() / "inside");
  auto committed = late->commit();
  ASSERT_FALSE(committed.has_value());
  expect_os_error(committed.error(), EISDIR);
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  // The one name left is now the folder. The temporary file is already gone although `late` is
  // still in scope, so the failed commit itself removed it.
  EXPECT_EQ(names(), std::vector<std::string>{"update_info"});
}

// Here the folder is in place before the save begins, and the one-step `save` must report the same
// error as a late `commit` and clean up in the same way.
TEST_F(UpdateInfoFile, SaveOverAFolderFails) {
  fs::create_directories(file() / "inside");
  auto saved = example().save(file());
  ASSERT_FALSE(saved.has_value());
  expect_os_error(saved.error(), EISDIR);
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_EQ(names(), std::vector<std::string>{"update_info"});
}

// Two different errors are kept apart: a path that runs through a plain file gives ENOTDIR, a
// missing parent folder gives ENOENT. The listing at the end shows that the missing folder was not
// created.
TEST_F(UpdateInfoFile, SaveBelowAFileOrAMissingFolderFails) {
  write_bytes(dir_.path() / "plain", "x");
  auto below_file = example().save(dir_.path() / "plain" / "update_info");
  ASSERT_FALSE(below_file.has_value());
  expect_os_error(below_file.error(), ENOTDIR);
  auto missing = example().save(dir_.path() / "missing" / "update_info");
  ASSERT_FALSE(missing.has_value());
  expect_os_error(missing.error(), ENOENT);
  EXPECT_EQ(names(), std::vector<std::string>{"plain"});
  EXPECT_EQ(read_bytes(dir_.path() / "plain"), "x");
}

#ifndef _WIN32
TEST_F(UpdateInfoFile, SaveInAReadOnlyFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_TRUE(example().save(file()).has_value());
  // Takes write permission from the folder, not from the file. Saving needs to create a temporary
  // file next to the old one, and that is what is refused.
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto saved = UpdateInfo{}.save(file());
  // Comes before the assertions, since a failing `ASSERT_` leaves the test at once and the folder
  // would stay read-only when it has to be removed.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  ASSERT_FALSE(saved.has_value());
  expect_os_error(saved.error(), EACCES);
  EXPECT_EQ(read_bytes(file()), kExampleFile);
}

// A write that fails part-way, like a full disk: the file-size limit stops the temporary file.
TEST_F(UpdateInfoFile, WriteFailingPartWayKeepsTheOldFile) {
  ASSERT_TRUE(example().save(file()).has_value());
  UpdateInfo big;
  // Each version needs an instant of its own, because equal instants share one entry. The minute
  // counts up with `i`, from 00:00 for 0 to 03:19 for 199.
  for (int i = 0; i < 200; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2021-01-01T%02d:%02d:00.25Z", i / 60, i % 60);
    big.insert(Channel::Release, "version-" + std::to_string(i), at(time));
  }
  // Makes sure that the text exceeds the limit set below; a shorter one would be saved without any
  // failure.
  ASSERT_GT(big.to_text().size(), 4096u);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Copies the old limits so that only the soft one changes. The hard limit stays as it was, which
  // allows the soft one to be raised again.
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns EFBIG instead and `save` can report it.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers the whole process, so the save is the only step run under it; limit and
  // handler are put back before anything is asserted.
  auto saved = big.save(file());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  expect_os_error(saved.error(), EFBIG);
  EXPECT_EQ(read_bytes(file()), kExampleFile);
  EXPECT_EQ(names(), std::vector<std::string>{"update_info"});
}
#endif

}  // namespace
}  // namespace velmora::logic::config

namespace velmora::logic::config {
namespace {

// A tag that the file cannot carry exactly is known before anything is written, and a save never
// replaces the file with text that would not read back as the same record.
TEST_F(UpdateInfoFile, TagsTheFileCannotHoldAreRefusedAndNeverSaved) {
  // `holds` says whether the tag comes back unchanged from both places it may stand in, the
  // section name and the quoted active value. One place that cannot carry it is enough for false.
  struct Case {
    std::string tag;
    bool holds;
  };
  const Case cases[] = {
      {"1.2.3", true},
      {"v2 beta", true},
      {"gr\xC3\xBC"
       "n; #1 [x = y: \\z",
       true},
      {"tab\there", true},
      {"a]b", false},         // ends the section name early
      {"a\"b", false},        // ends the quoted active value early
      {"vt\vff", false},      // \v comes back as "v"
      {"form\ffeed", false},  // \f comes back as "f"
      {"trailing ", false},   // trimmed on the way back
  };
  // Puts known content in place, against which the refused saves are compared.
  ASSERT_TRUE(example().save(file()).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    for (const Channel channel : {Channel::Release, Channel::Debug}) {
      EXPECT_EQ(UpdateInfo::can_record(channel, c.tag), c.holds);
    }
    // Starts again from the example, so a tag tried earlier is not carried into the next record.
    UpdateInfo record = example();
    // Uses the tag both as a section name and as the active tag, so that `save` meets it wherever
    // it could go wrong.
    record.insert(Channel::Release, c.tag, at("2022-01-01T00:00:00Z"));
    record.set_active_tag(Channel::Release, c.tag);
    auto saved = record.save(file());
    EXPECT_EQ(saved.has_value(), c.holds);
    if (c.holds) {
      auto loaded = UpdateInfo::parse(read_bytes(file()));
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(loaded->active_tag()->second, c.tag);
      // An accepted save has replaced the file; the example is written back so that the next
      // refused tag can again be checked against it.
      ASSERT_TRUE(example().save(file()).has_value());
    } else {
      // The refusal is an error about the data, not one from the operating system, and it leaves
      // neither a changed file nor a temporary one.
      EXPECT_EQ(saved.error().kind(), platform::ErrorKind::InvalidData);
      EXPECT_EQ(read_bytes(file()), kExampleFile);
      EXPECT_EQ(names(), std::vector<std::string>{"update_info"});
    }
  }
}

}  // namespace
}  // namespace velmora::logic::config
