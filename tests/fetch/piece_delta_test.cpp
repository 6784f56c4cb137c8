// Deltas that take pieces of a changed pack from the old archive: both packages made as
// velmora-publish makes them (the pack in pieces, an index beside each), the old index beside the
// old archive, the new one beside the package on a loopback server that counts what it sends.
// A change in place, an insertion and a removal each cost about the pieces around them; an index
// that is wrong in any way only ever leaves the plan to whole entries or the whole package, and the
// package installed is the release's.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fetch/part_file.h"
#include "fetch/piece_index.h"
#include "paths/paths.h"
#include "publish/package.h"
#include "support/log.h"
#include "test_support/env.h"
#include "test_support/files.h"
#include "test_support/link.h"
#include "test_support/pack.h"
#include "test_support/range_server.h"
#include "test_support/run_task.h"
#include "test_support/started_client.h"
#include "test_support/temp_dir.h"
#include "transport/download.h"
#include "update/install.h"

namespace velmora::logic::piece_delta {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test_support::read_bytes;

const support::DateTime kCreated = *support::DateTime::parse_rfc3339("2026-12-01T10:00:00Z");

// 4 MiB of mixed resources from a seed.
std::string pack() {
  return test_support::mixed_pack(std::size_t{4} << 20, 7);
}

struct Made {
  Bytes package;
  std::string index;
  PieceIndex pieces;
};

class PieceDeltaTest : public ::testing::Test {
 protected:
  // The package and index of a client of the sample executable and `data` as its pack.
  Made make(const std::string& name, const std::string& data) {
    const fs::path client = inputs_.path() / name;
    fs::create_directories(client);
    test_support::write_bytes(client / "velmora.x86_64", read_bytes(VELMORA_SAMPLE_CLIENT));
    fs::permissions(client / "velmora.x86_64", fs::perms::owner_all);
    test_support::write_bytes(client / "velmora.pck", data);
    const fs::path out = inputs_.path() / (name + ".zip");
    auto index = publish::write_pieced_package(client, out, NameRules::Portable);
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error());
    const std::string bytes = read_bytes(out);
    Made made{.package = Bytes(bytes.begin(), bytes.end()), .index = {}, .pieces = {}};
    if (index) {
      made.index = piece_index_text(*index);
      made.pieces = *index;
    }
    return made;
  }

  // Installs `tag` from the server; its archive then lies in the updates folder.
  std::expected<void, Error> install(const std::string& tag) {
    auto info = config::UpdateInfo::load(paths::update_info_file());
    if (!info) return std::unexpected(info.error());
    app_->set_state(core::state::Ready{});
    auto done = test_support::run_task(install_remote(
        app_, *info,
        Update{
            .channel = core::Channel::Release,
            .tag = tag,
            .created_at = kCreated,
            .sources = {Source{.package_url = route_(server_.url(path(tag))), .key_list_url = {}}},
            .key = {},
            .root_key = {},
            .client = &http::Client::shared()}));
    wait_for_client();
    return done;
  }
  // Installs `tag` as `install` does; what it logged.
  std::string install_logged(const std::string& tag) {
    std::string logged;
    support::log::open([&logged](std::string_view text) { logged += text; });
    auto done = install(tag);
    support::log::close();
    EXPECT_TRUE(done.has_value()) << (done ? std::string() : done.error().message());
    return logged;
  }
  static std::string path(const std::string& tag) {
    return "/packages/" + tag + "/velmora-linux.zip";
  }
  void serve(const std::string& tag, const Made& made, std::optional<std::string> index = {}) {
    server_.put(path(tag), made.package);
    const std::string text = index.value_or(made.index);
    server_.put(path(tag) + ".pieces", Bytes(text.begin(), text.end()));
  }
  // The index kept beside the archive of `tag`, or nothing.
  static std::optional<std::string> kept_index(const std::string& tag) {
    const fs::path kept = paths::update_zip(tag).string() + ".pieces";
    if (!fs::exists(kept)) return std::nullopt;
    return read_bytes(kept);
  }
  // Release 1.0 installed whole, its index beside its archive.
  void install_first() {
    first_ = make("first", pack_);
    serve("1.0", first_);
    ASSERT_TRUE(install("1.0").has_value());
    test_support::write_bytes(paths::update_zip("1.0").string() + ".pieces", first_.index);
    server_.reset();
  }
  // The client the install started writes its log while the folders may be removed: wait for it.
  void wait_for_client() { test_support::wait_for_started_client(*app_, log()); }
  fs::path log() const { return inputs_.path() / "client.log"; }

  // The compressed bytes of `next`'s pieces that `first_`'s index does not hold.
  std::uint64_t fresh(const Made& next) const {
    std::set<PieceHash> old;
    for (const Piece& piece : first_.pieces.entries.at(0).pieces) old.insert(piece.hash);
    std::uint64_t bytes = 0;
    for (const Piece& piece : next.pieces.entries.at(0).pieces) {
      if (!old.contains(piece.hash)) bytes += piece.compressed;
    }
    return bytes;
  }

  test_support::TempDir data_;
  test_support::TempDir inputs_;
  test_support::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  test_support::ScopedEnv client_log_{"VELMORA_SAMPLE_CLIENT_LOG", log().string()};
  std::shared_ptr<core::Application> app_ = core::Application::create(core::mode::Default{});
  test_support::RangeServer server_;
  // The URL that a release is fetched from, given the server's.
  std::function<std::string(std::string)> route_ = [](std::string url) { return url; };
  const std::string pack_ = pack();
  Made first_;
};

// What a delta costs beyond the fresh pieces: the end of the package, the new index, the local
// headers and runs joined across short copies.
constexpr std::uint64_t kOverhead = 400 * 1024;

struct Change {
  const char* name;
  std::function<std::string(std::string)> apply;
};

TEST_F(PieceDeltaTest, AChangedPackCostsThePiecesAroundTheChange) {
  const std::vector<Change> changes = {
      {"in place",
       [](std::string d) {
         for (std::size_t i = 0; i < 300; ++i) d[(std::size_t{5} << 19) + i] ^= 0x5a;
         return d;
       }},
      {"inserted", [](std::string d) { return d.insert(std::size_t{1} << 20, 5000, 'x'); }},
      {"removed", [](std::string d) { return d.erase(std::size_t{3} << 20, 7000); }},
  };
  install_first();
  std::string before = pack_;
  int release = 2;
  for (const Change& change : changes) {
    const std::string tag = std::to_string(release++) + ".0";
    const std::string data = change.apply(before);
    const Made next = make(tag, data);
    serve(tag, next);
    server_.reset();
    auto done = install(tag);
    ASSERT_TRUE(done.has_value()) << change.name << ": " << done.error().message();
    EXPECT_EQ(read_bytes(paths::client_dir() / "velmora.pck"), data) << change.name;
    EXPECT_EQ(read_bytes(paths::update_zip(tag)),
              std::string(next.package.begin(), next.package.end()))
        << change.name;
    // The new index kept beside the new archive, for the next delta; the old ones gone.
    EXPECT_EQ(read_bytes(paths::update_zip(tag).string() + ".pieces"), next.index) << change.name;
    EXPECT_LE(server_.sent(), fresh(next) + next.index.size() + kOverhead) << change.name;
    EXPECT_LT(server_.sent(), next.package.size() / 4) << change.name;
    first_ = next;
    before = data;
  }
  EXPECT_FALSE(fs::exists(paths::update_zip("1.0").string() + ".pieces"));
}

// Through a link with latency the index comes with the end of the package: the delta of a
// changed pack takes no more round trips than that of a changed file.
TEST_F(PieceDeltaTest, ThroughALinkTheIndexCostsNoRoundTrip) {
  install_first();
  std::string data = pack_;
  data.insert(std::size_t{2} << 20, 3000, 'y');
  serve("2.0", make("2.0", data));
  // A player's line: a copy between fetched runs is worth a request from 64 KiB on.
  test_support::Link link(VELMORA_TOOLS_DIR, server_.port(), std::chrono::milliseconds(20), 50);
  route_ = [&link](std::string url) { return link.through(url); };
  const std::string logged = install_logged("2.0");
  EXPECT_NE(logged.find("of them pieces of changed entries"), std::string::npos) << logged;
  EXPECT_EQ(read_bytes(paths::client_dir() / "velmora.pck"), data);
  EXPECT_TRUE(fs::exists(paths::update_zip("2.0").string() + ".pieces"));
  // The end and the index, then the runs.
  EXPECT_LE(link.round_trips(), 2u);
}

// A whole install keeps the index fetched with the package beside its archive: the next update's
// delta then takes pieces from it, as after a delta.
TEST_F(PieceDeltaTest, AWholeInstallKeepsTheIndexForTheNextDelta) {
  first_ = make("first", pack_);
  serve("1.0", first_);
  ASSERT_TRUE(install("1.0").has_value());
  EXPECT_EQ(kept_index("1.0"), first_.index);

  std::string data = pack_;
  for (std::size_t i = 0; i < 300; ++i) data[(std::size_t{5} << 19) + i] ^= 0x5a;
  const Made next = make("2.0", data);
  serve("2.0", next);
  server_.reset();
  const std::string logged = install_logged("2.0");
  EXPECT_NE(logged.find("of them pieces of changed entries"), std::string::npos) << logged;
  EXPECT_EQ(read_bytes(paths::client_dir() / "velmora.pck"), data);
  EXPECT_LE(server_.sent(), fresh(next) + next.index.size() + kOverhead);
  EXPECT_EQ(kept_index("2.0"), next.index);
}

// A resumed download keeps the index too.
TEST_F(PieceDeltaTest, AResumedDownloadKeepsTheIndex) {
  first_ = make("first", pack_);
  serve("1.0", first_);
  // A first run stopped after its first MiB, its partial file kept.
  const std::string url = server_.url(path("1.0"));
  {
    PartFile part = PartFile::find(paths::update_zip("1.0"), url);
    http::DownloadWatch stop;
    stop.chunk = [&part](std::span<const std::uint8_t>) -> http::Taken {
      if (part.held() < (1u << 20)) return {};
      return std::unexpected(
          http::Error{http::error::RefusedBody{.reason = "stopped by the test",
                                               .kind = support::ErrorCategory::Internal,
                                               .url = {},
                                               .status = 0}});
    };
    (void)test_support::run_task(http::download_with(
        http::Client::shared(), url, part, std::move(stop),
        http::DownloadOptions{
            .chunk_size = http::kDownloadChunkSize, .retry_delays = {}, .held_elsewhere = false}));
    ASSERT_GT(part.held(), 0u);
    part.keep();
  }
  server_.reset();
  ASSERT_TRUE(install("1.0").has_value());
  EXPECT_LT(server_.sent(), first_.package.size());
  EXPECT_EQ(read_bytes(paths::update_zip("1.0")),
            std::string(first_.package.begin(), first_.package.end()));
  EXPECT_EQ(kept_index("1.0"), first_.index);
}

// Without an index that is the package's, a whole install is as before and keeps none.
TEST_F(PieceDeltaTest, AWholeInstallWithoutThePackagesIndexKeepsNone) {
  first_ = make("first", pack_);
  const Made other = make("other", pack_ + "more");
  PieceIndex disagreeing = first_.pieces;
  disagreeing.entries[0].crc ^= 1;
  const std::vector<std::pair<const char*, std::optional<std::string>>> indexes = {
      {"missing (404)", std::nullopt},
      {"cut short", first_.index.substr(0, first_.index.size() / 2)},
      {"disagreeing with the central directory", piece_index_text(disagreeing)},
      {"another release's", other.index},
  };
  int release = 1;
  for (const auto& [name, index] : indexes) {
    const std::string tag = std::to_string(release++) + ".0";
    server_.put(path(tag), first_.package);
    if (index) server_.put(path(tag) + ".pieces", Bytes(index->begin(), index->end()));
    // Each a first install, downloaded whole.
    fs::remove_all(paths::update_zip(tag).parent_path());
    fs::remove(paths::update_info_file());
    auto done = install(tag);
    ASSERT_TRUE(done.has_value()) << name << ": " << done.error().message();
    EXPECT_EQ(read_bytes(paths::client_dir() / "velmora.pck"), pack_) << name;
    EXPECT_EQ(read_bytes(paths::update_zip(tag)),
              std::string(first_.package.begin(), first_.package.end()))
        << name;
    EXPECT_EQ(kept_index(tag), std::nullopt) << name;
  }
}

// Through a link with latency the index comes with the whole package: a whole install takes
// the round trips of the package's download alone, with an index on the server or without.
TEST_F(PieceDeltaTest, ThroughALinkTheWholeDownloadsIndexCostsNoRoundTrip) {
  first_ = make("first", pack_);
  test_support::Link link(VELMORA_TOOLS_DIR, server_.port(), std::chrono::milliseconds(20), 50);
  route_ = [&link](std::string url) { return link.through(url); };
  server_.put("/alone.zip", first_.package);
  http::MemorySink alone(first_.package.size(), /*resumable=*/false);
  ASSERT_TRUE(test_support::run_task(
                  http::download_with(http::Client::shared(),
                                      link.through(server_.url("/alone.zip")), alone, {},
                                      http::DownloadOptions{.chunk_size = http::kDownloadChunkSize,
                                                            .retry_delays = {},
                                                            .held_elsewhere = false}))
                  .has_value());
  const std::uint64_t package_alone = link.round_trips();
  for (const bool indexed : {false, true}) {
    const std::string tag = indexed ? "2.0" : "1.0";
    server_.put(path(tag), first_.package);
    if (indexed)
      server_.put(path(tag) + ".pieces", Bytes(first_.index.begin(), first_.index.end()));
    fs::remove_all(paths::update_zip(tag).parent_path());
    fs::remove(paths::update_info_file());
    const std::uint64_t before = link.round_trips();
    ASSERT_TRUE(install(tag).has_value()) << indexed;
    EXPECT_EQ(link.round_trips() - before, package_alone) << indexed;
    EXPECT_EQ(kept_index(tag).has_value(), indexed);
  }
}

// An index that is wrong in any way is never trusted: the release is installed as it is, by
// whole entries or whole.
TEST_F(PieceDeltaTest, AWrongIndexOnlyEverFallsBack) {
  install_first();
  std::string data = pack_;
  data.insert(std::size_t{2} << 20, 3000, 'y');
  const Made next = make("next", data);
  const Made other = make("other", pack_ + "more");
  const std::string text = next.index;
  const auto replaced = [&text](const std::string& from, const std::string& to) {
    std::string damaged = text;
    damaged.replace(damaged.find(from), from.size(), to);
    return damaged;
  };
  // Two pieces' hashes swapped: each piece is taken where the other belongs.
  PieceIndex swapped = next.pieces;
  std::swap(swapped.entries[0].pieces[1].hash, swapped.entries[0].pieces[2].hash);
  PieceIndex shifted = next.pieces;
  shifted.entries[0].offset += 1;
  PieceIndex past = next.pieces;
  past.entries[0].pieces.back().compressed += 1 << 30;
  past.entries[0].compressed += 1 << 30;
  const std::vector<std::pair<const char*, std::string>> indexes = {
      {"hashes swapped", piece_index_text(swapped)},
      {"data said to begin a byte later", piece_index_text(shifted)},
      {"lengths past the entry", piece_index_text(past)},
      {"a piece count that overflows",
       replaced(" " + std::to_string(next.pieces.entries[0].pieces.size()) + " ",
                " 18446744073709551615 ")},
      {"another release's index", other.index},
      {"not an index", "<html>not found</html>"},
  };
  int release = 2;
  for (const auto& [name, index] : indexes) {
    const std::string tag = std::to_string(release++) + ".0";
    serve(tag, next, index);
    auto done = install(tag);
    ASSERT_TRUE(done.has_value()) << name << ": " << done.error().message();
    EXPECT_EQ(read_bytes(paths::client_dir() / "velmora.pck"), data) << name;
    EXPECT_EQ(read_bytes(paths::update_zip(tag)),
              std::string(next.package.begin(), next.package.end()))
        << name;
    // The next round starts from 1.0 again, with its index.
    fs::remove(paths::update_zip(tag));
    fs::remove(paths::update_zip(tag).string() + ".pieces");
    test_support::write_bytes(paths::update_zip("1.0"),
                              std::string(first_.package.begin(), first_.package.end()));
    test_support::write_bytes(paths::update_zip("1.0").string() + ".pieces", first_.index);
    config::UpdateInfo info;
    info.insert(core::Channel::Release, "1.0", kCreated);
    info.set_active_tag(core::Channel::Release, "1.0");
    ASSERT_TRUE(info.save(paths::update_info_file()).has_value());
  }
}

}  // namespace
}  // namespace velmora::logic::piece_delta
