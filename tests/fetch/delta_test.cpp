// Updates that fetch only what changed: a second release rebuilt from the first one's archive and
// ranges of the new package, against a loopback server that counts what it sends; every case in
// which the plan cannot be trusted ends with the whole package, installed as without a delta.

#include "fetch/delta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fetch/part_file.h"
#include "fetch/verify.h"
#include "paths/paths.h"
#include "sign/minisign.h"
#include "sign/release_comment.h"
#include "test_support/env.h"
#include "test_support/link.h"
#include "test_support/range_server.h"
#include "test_support/run.h"
#include "test_support/run_task.h"
#include "test_support/started_client.h"
#include "test_support/state_recorder.h"
#include "test_support/temp_dir.h"
#include "test_support/zip_maker.h"
#include "transport/client.h"
#include "unpack/unzip.h"
#include "update/install.h"
#include "zip/zip_layout.h"

namespace velmora::logic {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test_support::make_zip;
using test_support::RangeServer;
using test_support::read_bytes;
using test_support::run_task;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::ZipItem;
using test_support::ZipSettings;

const support::DateTime kFirstCreated = *support::DateTime::parse_rfc3339("2026-12-01T10:00:00Z");
const support::DateTime kSecondCreated = *support::DateTime::parse_rfc3339("2026-12-08T10:00:00Z");
constexpr std::size_t kFiles = 198;  // beside the client executable and the words: 200 entries
constexpr std::size_t kFileSize = 16 * 1024;     // of random bytes, so compression keeps them whole
constexpr time_t kTime = 315532800 + 12 * 3600;  // 1980-01-01 12:00

std::string file_name(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "data/file-%03zu.bin", i);
  return name;
}

// Random bytes for file `i`; `release` changes them.
std::string file_data(std::size_t i, int release) {
  std::mt19937_64 random(i * 1000 + static_cast<std::size_t>(release));
  std::string data(kFileSize, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

constexpr const char* kWordsName = "data/words.txt";

// A short text that Deflate at levels 3 and 7 (both "normal" in the flags) turns into different
// bytes of the same length: the same entry recompressed, with the same CRC-32 and sizes.
const std::string& words() {
  static const std::string found = [] {
    for (unsigned seed = 0; seed < 10000; ++seed) {
      std::mt19937 random(seed);
      std::string text(20 + random() % 180, 'a');
      for (char& c : text) c = static_cast<char>('a' + random() % 8);
      const std::vector<ZipItem> items = {{kWordsName, text, ZIP_CM_DEFLATE, std::nullopt}};
      auto fast = make_zip(items, {.mtime = kTime, .mtimes = {}, .levels = {{kWordsName, 3}}});
      auto best = make_zip(items, {.mtime = kTime, .mtimes = {}, .levels = {{kWordsName, 7}}});
      if (fast.size() == best.size() && fast != best) return text;
    }
    std::abort();
  }();
  return found;
}

// The client of a release: the sample client, a text and 198 files, of which `changed` differ
// from release 1's in release 2. The text is compressed at level 3 unless `settings` says.
std::vector<ZipItem> client(int release, std::size_t changed) {
  std::vector<ZipItem> items = {
      {"velmora.x86_64", read_bytes(VELMORA_SAMPLE_CLIENT), ZIP_CM_DEFLATE, 0100755},
      {kWordsName, words(), ZIP_CM_DEFLATE, 0100644}};
  for (std::size_t i = 0; i < kFiles; ++i) {
    items.push_back(
        {file_name(i), file_data(i, i == changed ? release : 1), ZIP_CM_DEFLATE, 0100644});
  }
  return items;
}

Bytes package(int release, std::size_t changed, ZipSettings settings = {}) {
  settings.mtime = kTime;
  settings.levels.emplace(kWordsName, 3);
  return make_zip(client(release, changed), settings);
}

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A data folder with release 1.0 installed from its package (downloaded whole: there is no
// earlier archive), and a server holding 1.0 and what the test makes 2.0.
class DeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->set_state(core::state::Ready{});
    first_ = package(1, 7);
    server_.put(kFirstPath, first_);
    auto installed = run_task(install_remote(
        app_, config::UpdateInfo(),
        Update{.channel = core::Channel::Release,
               .tag = "1.0",
               .created_at = kFirstCreated,
               .sources = {Source{.package_url = server_.url(kFirstPath), .key_list_url = {}}},
               .key = {},
               .root_key = {},
               .client = &http::Client::shared()}));
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    ASSERT_EQ(read_bytes(paths::update_zip("1.0")), text(first_));
    wait_for_client();
    app_->set_state(core::state::Ready{});
    server_.reset();
  }
  void TearDown() override { wait_for_client(); }

  // The client the install started writes its log while the folders may be removed: wait for it.
  void wait_for_client() { test_support::wait_for_started_client(*app_, log()); }

  fs::path log() const { return inputs_.path() / "client.log"; }

  // The key that 2.0 must be signed with; none: it is not verified.
  std::optional<sign::PublicKey> release_key_;
  // The URL that 2.0 is fetched from, given the server's.
  std::function<std::string(std::string)> route_ = [](std::string url) { return url; };

  // Installs 2.0 from `second`, served under the name of the package, and checks the result:
  // the archive is the package byte for byte, the changed file unpacked, the record holds both.
  void install_second(const Bytes& second, int release, std::size_t changed, bool serve = true) {
    if (serve) server_.put(kSecondPath, second);
    auto info = config::UpdateInfo::load(paths::update_info_file());
    ASSERT_TRUE(info.has_value());
    app_->set_state(core::state::Ready{});
    auto installed = run_task(
        install_remote(app_, *info,
                       Update{.channel = core::Channel::Release,
                              .tag = "2.0",
                              .created_at = kSecondCreated,
                              .sources = {Source{.package_url = route_(server_.url(kSecondPath)),
                                                 .key_list_url = {}}},
                              .key = release_key_,
                              .root_key = {},
                              .client = &http::Client::shared()}));
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    EXPECT_EQ(read_bytes(paths::update_zip("2.0")), text(second));
    EXPECT_EQ(read_bytes(paths::client_dir() / file_name(changed)), file_data(changed, release));
    EXPECT_EQ(read_bytes(paths::client_dir() / file_name(changed + 1)), file_data(changed + 1, 1));
    EXPECT_FALSE(fs::exists(part_path(paths::update_zip("2.0"))));
    EXPECT_FALSE(fs::exists(part_info_path(paths::update_zip("2.0"))));
    auto saved = config::UpdateInfo::load(paths::update_info_file());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->active_tag(),
              std::make_optional(std::pair<std::string_view, std::string_view>("release", "2.0")));
    EXPECT_EQ(saved->release_versions().size(), 2u);
  }

  static constexpr const char* kFirstPath = "/packages/1.0/velmora-linux.zip";
  static constexpr const char* kSecondPath = "/packages/2.0/velmora-linux.zip";
  TempDir data_;
  TempDir inputs_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  ScopedEnv client_log_{"VELMORA_SAMPLE_CLIENT_LOG", log().string()};
  std::shared_ptr<core::Application> app_ = core::Application::create(core::mode::Default{});
  RangeServer server_;
  Bytes first_;
};

// What a changed entry costs at most beyond its own bytes: the end of the package fetched first
// (64 KiB and the end records' room), the directory and the local headers compared.
constexpr std::uint64_t kOverhead = 96 * 1024;

ino_t inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(DeltaTest, OneChangedFileOfTwoHundredIsAllThatIsFetched) {
  const Bytes second = package(2, 7);
  const ino_t changed = inode(paths::client_dir() / file_name(7));
  const ino_t unchanged = inode(paths::client_dir() / file_name(8));
  test_support::StateRecorder recorder(*app_);
  install_second(second, 2, 7);
  recorder.stop();
  // Only the changed file is written: the others, as installed, stay where they are.
  EXPECT_NE(inode(paths::client_dir() / file_name(7)), changed);
  EXPECT_EQ(inode(paths::client_dir() / file_name(8)), unchanged);
  EXPECT_GE(server_.sent(), kFileSize);
  EXPECT_LT(server_.sent(), kFileSize + kOverhead) << "of " << second.size();

  // As after a whole download: Downloading states (their bar never going back), then the
  // installation's steps.
  std::uint64_t last = 0;
  for (const core::State& state : recorder.states()) {
    if (const auto* down = std::get_if<core::state::Downloading>(&state)) {
      if (down->total == 1) continue;
      EXPECT_EQ(down->total, second.size());
      EXPECT_GE(down->downloaded, last);
      last = down->downloaded;
    }
  }
  EXPECT_EQ(recorder.states().back(), core::State(core::state::Launching{}));
}

// Through a link with latency the delta costs a few round trips, however many entries the
// package has and however far apart the changed ones lie: the local headers of the entries
// copied are not fetched, and the ranges left are fetched together.
TEST_F(DeltaTest, ThroughALinkTheDeltaTakesAFewRoundTrips) {
  test_support::Link link(VELMORA_TOOLS_DIR, server_.port(), std::chrono::milliseconds(20));
  route_ = [&link](std::string url) { return link.through(url); };
  install_second(package(2, 7), 2, 7);
  // The end of the package with its directory, then the changed entry.
  EXPECT_LE(link.round_trips(), 2u);
  EXPECT_LT(server_.sent(), kFileSize + kOverhead);
}

// Entries whose local headers must be fetched to be compared (their times changed), far apart:
// their headers are fetched together, and so are the entries, in one round trip each.
TEST_F(DeltaTest, ThroughALinkHeadersFarApartAreFetchedTogether) {
  test_support::Link link(VELMORA_TOOLS_DIR, server_.port(), std::chrono::milliseconds(20));
  route_ = [&link](std::string url) { return link.through(url); };
  ZipSettings settings;
  for (const std::size_t i : {20, 90, 160}) settings.mtimes[file_name(i)] = kTime + 3600;
  install_second(package(2, 7, settings), 2, 7);
  EXPECT_LE(link.round_trips(), 3u);
  EXPECT_LT(server_.sent(), 4 * kFileSize + kOverhead);
}

// After an update the updates folder keeps the archive of the version installed, for the next
// delta: the one it was rebuilt from goes, and so do other versions' archives; what is not an
// archive stays. An update that fails removes nothing: the active version's archive stays.
TEST_F(DeltaTest, AfterAnUpdateOnlyTheInstalledVersionsArchiveStays) {
  const fs::path updates = paths::update_zip("1.0").parent_path();
  const std::vector<fs::path> others = {updates / "velmora-0.9.zip", updates / "velmora-3.0.zip"};
  const std::vector<fs::path> left = {updates / "velmora-3.0.zip.part",
                                      updates / "velmora-3.0.zip.part.info", updates / "notes.txt"};
  for (const fs::path& path : others) test_support::write_bytes(path, "an old release");
  // An old archive's record of its download goes with it.
  const fs::path record = updates / "velmora-0.9.zip.info";
  test_support::write_bytes(record, "velmora-partial-download 2\nurl\n\"v\"\n14\n");
  for (const fs::path& path : left) test_support::write_bytes(path, "not an archive");
  fs::create_directories(updates / "velmora-folder.zip");

  // 2.0 is not a ZIP archive: its unpack fails, and nothing is removed.
  server_.put(kSecondPath, Bytes(100000, 7));
  auto info = config::UpdateInfo::load(paths::update_info_file());
  ASSERT_TRUE(info.has_value());
  auto failed = run_task(install_remote(
      app_, *info,
      Update{.channel = core::Channel::Release,
             .tag = "2.0",
             .created_at = kSecondCreated,
             .sources = {Source{.package_url = server_.url(kSecondPath), .key_list_url = {}}},
             .key = {},
             .root_key = {},
             .client = &http::Client::shared()}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(read_bytes(paths::update_zip("1.0")), text(first_));
  for (const fs::path& path : others) EXPECT_TRUE(fs::exists(path)) << path;

  install_second(package(2, 7), 2, 7);
  EXPECT_FALSE(fs::exists(paths::update_zip("1.0")));
  for (const fs::path& path : others) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(record));
  for (const fs::path& path : left) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(updates / "velmora-folder.zip"));
}

// A package changed everywhere would cost a delta about as much as the package, in many ranges:
// the whole download is taken instead, once the end of the package has told so, and installs it.
TEST_F(DeltaTest, APackageChangedEverywhereIsDownloadedWhole) {
  std::vector<ZipItem> items = client(2, 7);
  for (std::size_t i = 0; i < kFiles; ++i) items[2 + i].data = file_data(i, 2);
  ZipSettings settings;
  settings.mtime = kTime;
  settings.levels.emplace(kWordsName, 3);
  const Bytes second = make_zip(items, settings);
  server_.put(kSecondPath, second);
  PartFile part = PartFile::find(paths::update_zip("2.0"), server_.url(kSecondPath));
  auto rebuilt = run_task(download_delta(http::Client::shared(), server_.url(kSecondPath),
                                         paths::update_zip("1.0"), part, nullptr,
                                         [](const http::Progress&) {}));
  ASSERT_FALSE(rebuilt.has_value());
  EXPECT_TRUE(rebuilt.error().starts_with("a delta would fetch ")) << rebuilt.error();
  EXPECT_LT(server_.sent(), kOverhead);
  part.discard();

  server_.reset();
  auto info = config::UpdateInfo::load(paths::update_info_file());
  ASSERT_TRUE(info.has_value());
  auto installed = run_task(install_remote(
      app_, *info,
      Update{.channel = core::Channel::Release,
             .tag = "2.0",
             .created_at = kSecondCreated,
             .sources = {Source{.package_url = server_.url(kSecondPath), .key_list_url = {}}},
             .key = {},
             .root_key = {},
             .client = &http::Client::shared()}));
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(read_bytes(paths::update_zip("2.0")), text(second));
  for (const std::size_t i : {0, 7, 197}) {
    EXPECT_EQ(read_bytes(paths::client_dir() / file_name(i)), file_data(i, 2)) << i;
  }
  EXPECT_LT(server_.sent(), second.size() + kOverhead);
}

// Over a link with latency an unchanged entry between two changed ones is fetched with them when
// it is shorter than what the link carries in a share of a round trip, though it is longer than
// the least gap asked for: another request would cost more than its bytes.
TEST_F(DeltaTest, ThroughALinkACopyBetweenFetchedRunsIsFetchedWithThem) {
  // A line of 100 Mbit/s: the rate the delta measures is then the line's, about 12.5 MB/s, and a
  // round trip carries some 40 KiB per request at once, more than file 8. Left at the link's
  // default (1,000 Mbit/s), the rate measured was what the link's process could move, which a
  // loaded machine made too small for the join.
  test_support::Link link(VELMORA_TOOLS_DIR, server_.port(), std::chrono::milliseconds(20), 100);
  std::vector<ZipItem> items = client(2, 7);
  for (ZipItem& item : items) {
    if (item.name == file_name(9)) item.data = file_data(9, 2);  // file 8 between
  }
  ZipSettings settings;
  settings.mtime = kTime;
  settings.levels.emplace(kWordsName, 3);
  server_.put(kSecondPath, make_zip(items, settings));
  const std::string url = link.through(server_.url(kSecondPath));
  PartFile part = PartFile::find(paths::update_zip("2.0"), url);
  DeltaOptions options;
  options.merge_gap = 1024;
  auto rebuilt = run_task(download_delta(
      http::Client::shared(), url, paths::update_zip("1.0"), part, nullptr,
      [](const http::Progress&) {}, options));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  // The end of the package, then files 7 to 9 with their headers, not 7 and 9 alone.
  EXPECT_GE(rebuilt->fetched, zip::kEndSearch + 3 * kFileSize);
  EXPECT_LT(rebuilt->fetched, zip::kEndSearch + 3 * kFileSize + 4096);
  EXPECT_LE(link.round_trips(), 2u);
}

// An unchanged file that the player's copy no longer holds as installed is written again.
TEST_F(DeltaTest, AnUnchangedFileChangedInTheClientFolderIsPutRight) {
  const fs::path file = paths::client_dir() / file_name(8);
  std::string damaged = file_data(8, 1);
  damaged[damaged.size() / 2] ^= 1;
  test_support::write_bytes(file, damaged);
  install_second(package(2, 7), 2, 7);
  EXPECT_EQ(read_bytes(file), file_data(8, 1));
}

// With the client folder named, its files that hold the entries copied are found on the way,
// with the mode, size and CRC-32 of the new entries; a file that differs is not among them.
TEST_F(DeltaTest, TheClientFilesHoldingTheCopiedEntriesAreFoundWhileRebuilding) {
  const fs::path damaged = paths::client_dir() / file_name(8);
  std::string data = file_data(8, 1);
  data[0] ^= 1;
  test_support::write_bytes(damaged, data);
  server_.put(kSecondPath, package(2, 7));
  PartFile part = PartFile::find(paths::update_zip("2.0"), server_.url(kSecondPath));
  DeltaOptions options;
  options.target = paths::client_dir();
  auto rebuilt = run_task(download_delta(
      http::Client::shared(), server_.url(kSecondPath), paths::update_zip("1.0"), part, nullptr,
      [](const http::Progress&) {}, options));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  std::vector<std::string> held;
  for (const HeldFile& file : rebuilt->held) {
    held.push_back(file.name);
    if (file.name == file_name(9)) {
      const std::string nine = file_data(9, 1);
      EXPECT_EQ(file.mode, 0644u);
      EXPECT_EQ(file.size, nine.size());
      EXPECT_EQ(file.crc, ::crc32(0, reinterpret_cast<const Bytef*>(nine.data()),
                                  static_cast<uInt>(nine.size())));
    }
  }
  // Every entry of the package but the changed file 7 and the damaged file 8.
  std::vector<std::string> expected = {"velmora.x86_64", kWordsName};
  for (std::size_t i = 0; i < kFiles; ++i) {
    if (i != 7 && i != 8) expected.push_back(file_name(i));
  }
  std::ranges::sort(held);
  std::ranges::sort(expected);
  EXPECT_EQ(held, expected);
}

// The bar counts the bytes of the new package as they are written, from disk or network, in
// order, up to its size; the rebuilt file is the package.
TEST_F(DeltaTest, ProgressCountsEveryByteOfThePackageWritten) {
  const Bytes second = package(2, 7);
  server_.put(kSecondPath, second);
  PartFile part = PartFile::find(paths::update_zip("2.0"), server_.url(kSecondPath));
  std::vector<http::Progress> seen;
  auto rebuilt = run_task(download_delta(
      http::Client::shared(), server_.url(kSecondPath), paths::update_zip("1.0"), part, nullptr,
      [&seen](const http::Progress& progress) { seen.push_back(progress); }));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ(rebuilt->size, second.size());
  EXPECT_EQ(rebuilt->fetched, server_.sent());
  EXPECT_GE(rebuilt->copied, (kFiles - 1) * kFileSize);
  ASSERT_TRUE(part.complete().has_value());
  EXPECT_EQ(read_bytes(paths::update_zip("2.0")), text(second));

  ASSERT_GT(seen.size(), 2u);
  EXPECT_EQ(seen.front(), (http::Progress{.downloaded = 0, .total = 1}));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].total, second.size());
    EXPECT_GT(seen[i].downloaded, seen[i - 1].downloaded) << i;
  }
  EXPECT_EQ(seen.back().downloaded, second.size());
}

// What the end of the package fetched first holds (the whole of a small package) is taken from
// there for the rebuild, never fetched again, and the publisher's estimate says the same.
struct HeldEnd {
  std::string name;
  std::function<Bytes()> second;
  // The bytes fetched, given the package's size; none: every byte at most once.
  std::optional<std::function<std::uint64_t(std::uint64_t)>> fetched;
};

class DeltaHeldEndTest : public DeltaTest, public ::testing::WithParamInterface<HeldEnd> {};

TEST_P(DeltaHeldEndTest, IsNotFetchedAgain) {
  const Bytes second = GetParam().second();
  server_.put(kSecondPath, second);
  PartFile part = PartFile::find(paths::update_zip("2.0"), server_.url(kSecondPath));
  auto rebuilt = run_task(download_delta(http::Client::shared(), server_.url(kSecondPath),
                                         paths::update_zip("1.0"), part, nullptr,
                                         [](const http::Progress&) {}));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  ASSERT_TRUE(part.complete().has_value());
  EXPECT_EQ(read_bytes(paths::update_zip("2.0")), text(second));
  EXPECT_EQ(rebuilt->fetched, server_.sent());
  if (GetParam().fetched) {
    EXPECT_EQ(rebuilt->fetched, (*GetParam().fetched)(second.size()));
  } else {
    EXPECT_LE(rebuilt->fetched, second.size());
  }
  const fs::path published = inputs_.path() / "2.0.zip";
  test_support::write_bytes(published, second);
  auto estimate = estimate_delta(paths::update_zip("1.0"), published);
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  EXPECT_EQ(estimate->fetched, rebuilt->fetched);
  EXPECT_EQ(estimate->requests, rebuilt->requests);
}

// The package's end alone: the last file changed (it lies in the end), and with it a file whose
// local header must be compared.
std::uint64_t end_only(std::uint64_t size) {
  return std::min<std::uint64_t>(size, zip::kEndSearch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaHeldEndTest,
    ::testing::Values(
        HeldEnd{
            "ASmallPackageEveryFileChanged",
            [] {
              std::vector<ZipItem> items = {{kWordsName, words(), ZIP_CM_DEFLATE, 0100644}};
              for (std::size_t i = 0; i < 4; ++i) {
                items.push_back({file_name(i), file_data(i, 2), ZIP_CM_DEFLATE, 0100644});
              }
              return make_zip(items, {.mtime = kTime, .mtimes = {}, .levels = {{kWordsName, 3}}});
            },
            std::nullopt},
        HeldEnd{"TheLastFileChanged", [] { return package(2, kFiles - 1); }, end_only},
        HeldEnd{"AHeaderInTheEndCompared",
                [] {
                  ZipSettings settings;
                  settings.mtimes[file_name(kFiles - 2)] = kTime + 3600;
                  return package(2, kFiles - 1, settings);
                },
                end_only}),
    [](const auto& info) { return info.param.name; });

// Bytes after the end record (as an archiver that streams to a pipe pads its output to a whole
// block), in the old archive and in the new package: still a delta, and installed.
TEST_F(DeltaTest, ArchivesPaddedAfterTheirEndRecordAreRebuilt) {
  constexpr std::size_t kPadding = 10240;
  const std::string held = read_bytes(paths::update_zip("1.0"));
  Bytes old(held.begin(), held.end());
  old.resize(old.size() + kPadding, 0);
  test_support::write_bytes(paths::update_zip("1.0"), old);
  Bytes second = package(2, 7);
  second.resize(second.size() + kPadding, 0);
  install_second(second, 2, 7);
  EXPECT_LT(server_.sent(), kFileSize + kOverhead + kPadding) << "of " << second.size();
}

TEST_F(DeltaTest, APackageReplacedBetweenRequestsIsDownloadedWhole) {
  // The end of one package is fetched, then the server holds another one (another ETag).
  server_.put(kSecondPath, package(2, 9));
  const Bytes second = package(2, 7);
  server_.put_later(kSecondPath, second, 1);
  install_second(second, 2, 7, false);
  EXPECT_GE(server_.sent(), second.size());
}

// Each case spoils the plan in one way; the package is still installed whole and intact. `whole`:
// the package is downloaded whole; else the spoiled entry alone is fetched again.
struct Spoiled {
  std::string name;
  std::function<Bytes()> second;
  std::function<void(RangeServer&)> spoil;
  bool whole = true;
};

class DeltaFallbackTest : public DeltaTest, public ::testing::WithParamInterface<Spoiled> {};

// Changes one byte at `offset` of the 1.0 archive on disk.
void alter_first_archive(std::uint64_t offset) {
  Bytes bytes;
  const std::string held = read_bytes(paths::update_zip("1.0"));
  bytes.assign(held.begin(), held.end());
  bytes.at(offset) ^= 0x5a;
  test_support::write_bytes(paths::update_zip("1.0"), bytes);
}

TEST_P(DeltaFallbackTest, EndsWithTheWholePackageInstalled) {
  const Bytes second = GetParam().second();
  GetParam().spoil(server_);
  install_second(second, 2, 7);
  if (GetParam().whole) {
    EXPECT_GE(server_.sent(), second.size());
  } else {
    EXPECT_GE(server_.sent(), 2 * kFileSize);
    EXPECT_LT(server_.sent(), 2 * kFileSize + kOverhead);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaFallbackTest,
    ::testing::Values(Spoiled{"ServerIgnoresRange", [] { return package(2, 7); },
                              [](RangeServer& server) { server.ignore_ranges(); }},
                      Spoiled{"OldDirectoryDamaged", [] { return package(2, 7); },
                              [](RangeServer&) {
                                // The signature of the old archive's first central directory entry.
                                const std::string held = read_bytes(paths::update_zip("1.0"));
                                alter_first_archive(held.find(std::string("PK\x01\x02", 4)));
                              }},
                      Spoiled{"OldEntryDataAltered", [] { return package(2, 7); },
                              [](RangeServer&) {
                                // Inside the data of file 8, an entry both releases share.
                                const std::string held = read_bytes(paths::update_zip("1.0"));
                                alter_first_archive(held.find(file_name(8)) + file_name(8).size() +
                                                    100);
                              },
                              false},
                      Spoiled{"NewLocalHeaderDiffers",
                              [] {
                                ZipSettings settings;
                                settings.mtimes[file_name(8)] = kTime + 3600;
                                return package(2, 7, settings);
                              },
                              [](RangeServer&) {}, false},
                      Spoiled{"OldArchiveReadsAsTwoArchives", [] { return package(2, 7); },
                              [](RangeServer&) {
                                const std::string held = read_bytes(paths::update_zip("1.0"));
                                test_support::write_bytes(paths::update_zip("1.0"),
                                                          test_support::with_second_end_record(
                                                              Bytes(held.begin(), held.end())));
                              }},
                      Spoiled{"OldArchiveTruncated", [] { return package(2, 7); },
                              [](RangeServer&) {
                                const fs::path old = paths::update_zip("1.0");
                                fs::resize_file(old, fs::file_size(old) / 2);
                              }}),
    [](const auto& info) { return info.param.name; });

std::uint32_t get32(const Bytes& bytes, std::size_t at) {
  return bytes.at(at) | (bytes.at(at + 1) << 8) | (bytes.at(at + 2) << 16) |
         (static_cast<std::uint32_t>(bytes.at(at + 3)) << 24);
}
void set32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// The offset of the central directory entry `n` of an archive without a comment.
std::size_t directory_entry(const Bytes& bytes, std::size_t n) {
  std::size_t at = get32(bytes, bytes.size() - 22 + 16);
  for (std::size_t i = 0; i < n; ++i) {
    at += 46 + (bytes.at(at + 28) | (bytes.at(at + 29) << 8)) +
          (bytes.at(at + 30) | (bytes.at(at + 31) << 8)) +
          (bytes.at(at + 32) | (bytes.at(at + 33) << 8));
  }
  return at;
}

struct HostilePackage {
  std::string name;
  std::function<void(Bytes&)> spoil;
  std::string reason;  // why the plan is refused
};

class DeltaHostileTest : public DeltaTest, public ::testing::WithParamInterface<HostilePackage> {};

// A package whose directory lies about where its entries are is not rebuilt; nothing is read or
// written out of bounds (the suites also run under AddressSanitizer).
TEST_P(DeltaHostileTest, IsNotRebuilt) {
  Bytes second = package(2, 7);
  GetParam().spoil(second);
  server_.put(kSecondPath, second);
  PartFile part = PartFile::find(paths::update_zip("2.0"), server_.url(kSecondPath));
  auto rebuilt = run_task(download_delta(http::Client::shared(), server_.url(kSecondPath),
                                         paths::update_zip("1.0"), part, nullptr,
                                         [](const http::Progress&) {}));
  ASSERT_FALSE(rebuilt.has_value());
  // Refused for the field that lies, not for anything else on the way.
  EXPECT_EQ(rebuilt.error(), GetParam().reason);
  part.discard();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaHostileTest,
    ::testing::Values(
        HostilePackage{"NotAnArchive", [](Bytes& b) { std::fill(b.begin(), b.end(), 0x50); },
                       "the package has no readable end record"},
        HostilePackage{"EntriesAtOneOffset",
                       [](Bytes& b) {
                         set32(b, directory_entry(b, 5) + 42, get32(b, directory_entry(b, 4) + 42));
                       },
                       "the package's entries overlap or lie beyond its central directory"},
        HostilePackage{"EntryInsideTheDirectory",
                       [](Bytes& b) {
                         set32(b, directory_entry(b, 5) + 42, get32(b, b.size() - 22 + 16) + 8);
                       },
                       "the package's entries overlap or lie beyond its central directory"},
        HostilePackage{"EntryBeyondTheEnd",
                       [](Bytes& b) { set32(b, directory_entry(b, 5) + 42, 0xFFFFFF00); },
                       "the package's entries overlap or lie beyond its central directory"},
        HostilePackage{"CountBeyondTheDirectory",
                       [](Bytes& b) {
                         b.at(b.size() - 22 + 8) = b.at(b.size() - 22 + 10) = 0xFF;
                         b.at(b.size() - 22 + 9) = b.at(b.size() - 22 + 11) = 0xFF;
                       },
                       "the package has no readable end record"},
        HostilePackage{"TwoReadableDirectories",
                       [](Bytes& b) { b = test_support::with_second_end_record(std::move(b)); },
                       "the package can be read as more than one archive"},
        HostilePackage{"DirectoryOf3GiB",
                       [](Bytes& b) { set32(b, b.size() - 22 + 12, 0xC0000000); },
                       "the package has no readable end record"}),
    [](const auto& info) { return info.param.name; });

// With a release key the rebuilt package must match the signature, which covers every byte.
class SignedDeltaTest : public DeltaTest {
 protected:
  void sign(const Bytes& second) {
    sign::Hasher hasher;
    hasher.update(second);
    const sign::ReleaseComment comment{.tag = "2.0",
                                       .created_at = "2026-12-08T10:00:00Z",
                                       .platform = std::string(sign::this_platform()),
                                       .size = second.size()};
    const std::string file = sign::sign(key_, hasher.finish(), comment.text(), "test").file_text();
    server_.put(std::string(kSecondPath) + ".minisig", Bytes(file.begin(), file.end()));
    release_key_ = key_.public_key();
  }

  sign::SecretKey key_ = sign::SecretKey::generate();
};

TEST_F(SignedDeltaTest, ARebuiltPackageThatMatchesItsSignatureIsInstalled) {
  const Bytes second = package(2, 7);
  sign(second);
  install_second(second, 2, 7);
  EXPECT_LT(server_.sent(), kFileSize + kOverhead);
}

TEST_F(SignedDeltaTest, AnEntryRecompressedDifferentlyMeansTheWholePackage) {
  // The text at level 7: same name, method, CRC-32, sizes and local header; other data.
  const Bytes second = package(2, 7, {.mtime = {}, .mtimes = {}, .levels = {{kWordsName, 7}}});
  sign(second);
  install_second(second, 2, 7);
  EXPECT_GE(server_.sent(), second.size());
}

// A local header that says more than its central directory record (here another version needed
// for file 8, which the record does not repeat): rebuilt from the old one it is wrong, the
// signature refuses the rebuilt package and the package is downloaded whole.
TEST_F(SignedDeltaTest, AWronglyRebuiltLocalHeaderMeansTheWholePackage) {
  Bytes second = package(2, 7);
  const std::string name = file_name(8);
  const auto at = std::search(second.begin(), second.end(), name.begin(), name.end());
  ASSERT_NE(at, second.end());
  const std::size_t header = static_cast<std::size_t>(at - second.begin()) - 30;
  ASSERT_EQ(get32(second, header), 0x04034b50u);
  second.at(header + 4) ^= 0x01;
  sign(second);
  install_second(second, 2, 7);
  EXPECT_GE(server_.sent(), second.size());
}

// The central directory of a package read from its end through a link, as a run short of room
// for the download learns what the package's files take: one round trip for a directory within
// the end asked for first, two for one longer than that; nothing from a server without ranges.
TEST(CentralDirectory, IsFetchedFromThePackagesEnd) {
  struct Case {
    const char* name;
    std::size_t files;
    bool ranges;
    std::uint64_t round_trips;
  };
  const Case cases[] = {{"within the end", 20, true, 1},
                        {"longer than the end", 2000, true, 2},
                        {"no ranges", 20, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipItem> items = {{"data/", "", ZIP_CM_STORE, std::nullopt}};
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < c.files; ++i) {
      items.push_back({"data/a-long-name-for-a-file-" + std::to_string(i) + ".bin",
                       std::string(i % 97, 'x'), ZIP_CM_DEFLATE, std::nullopt});
      size += i % 97;
    }
    RangeServer server;
    if (!c.ranges) server.ignore_ranges();
    server.put("/package.zip", make_zip(items, {.mtime = kTime, .mtimes = {}, .levels = {}}));
    test_support::Link link(VELMORA_TOOLS_DIR, server.port(), std::chrono::milliseconds(20));
    http::Client client;
    auto directory =
        run_task(fetch_central_directory(client, link.through(server.url("/package.zip"))));
    EXPECT_EQ(link.round_trips(), c.round_trips);
    if (!c.ranges) {
      EXPECT_FALSE(directory);
      continue;
    }
    ASSERT_TRUE(directory) << directory.error();
    EXPECT_EQ(directory->size(), items.size());
    EXPECT_EQ(unpack_room(*directory), size);
  }
}

}  // namespace
}  // namespace velmora::logic
