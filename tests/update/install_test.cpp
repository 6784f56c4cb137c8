#include "update/install.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fetch/part_file.h"
#include "paths/paths.h"
#include "place/space.h"
#include "test_support/env.h"
#include "test_support/os_text.h"
#include "test_support/range_server.h"
#include "test_support/rerun.h"
#include "test_support/run.h"
#include "test_support/run_task.h"
#include "test_support/state_recorder.h"
#include "test_support/temp_dir.h"
#include "test_support/tree.h"
#include "test_support/zip_maker.h"

namespace velmora::logic {
namespace {

namespace fs = std::filesystem;
using core::state::Installing;
using test_support::make_zip;
using test_support::read_bytes;
using test_support::StateRecorder;
using test_support::TempDir;
using test_support::ZipItem;

using test_support::os_text;

using test_support::ScopedEnv;

// The signature of the ZIP64 end-of-central-directory record.
constexpr std::array<std::uint8_t, 4> kZip64End = {'P', 'K', 6, 6};

// Answers each connection on a loopback port, once its request's head has come, with what
// `answer` sends to the socket it is given.
class LoopbackServer {
 public:
  using Answer = std::function<void(int client, const std::atomic<bool>& stop)>;
  explicit LoopbackServer(Answer answer)
      : answer_(std::move(answer)), listener_(test_support::listen_on_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1/velmora-linux.zip";
  }
  int answers() const { return answers_; }

  // Sends all of `bytes`; false when the client went away.
  static bool send_all(int client, std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(client, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool send_all(int client, std::string_view text) {
    return send_all(client,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      ++answers_;
      answer_(client, stop_);
      ::close(client);
    }
  }

  Answer answer_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

// Serves `body` once per connection, as HTTP/1.1 200 with a length.
class OneFileServer : public LoopbackServer {
 public:
  explicit OneFileServer(std::vector<std::uint8_t> body)
      : LoopbackServer([body = std::move(body)](int client, const std::atomic<bool>&) {
          if (send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n")) {
            send_all(client, body);
          }
        }) {}
};

// Answers every request with 200, a chunked body (no length) and neither ETag nor Last-Modified:
// `size` bytes, then the connection closed without the last chunk; none: an endless body.
class UnresumableServer : public LoopbackServer {
 public:
  explicit UnresumableServer(std::optional<std::size_t> size)
      : LoopbackServer([size](int client, const std::atomic<bool>& stop) {
          constexpr std::size_t kChunk = 16 * 1024;
          const std::string chunk = "4000\r\n" + std::string(kChunk, 'z') + "\r\n";
          bool open = send_all(client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
          for (std::size_t sent = 0; open && !stop && (!size || sent < *size); sent += kChunk) {
            open = send_all(client, chunk);
          }
        }) {}
};

using test_support::run_task;

// The saved record's active version as "CHANNEL.TAG", or "" when there is none.
std::string saved_active() {
  auto saved = config::UpdateInfo::parse(read_bytes(paths::update_info_file()));
  if (!saved || !saved->active_tag()) return "";
  return std::string(saved->active_tag()->first) + "." + std::string(saved->active_tag()->second);
}

// A 250 ms pause as the state recorder sees it: it may notice a state late on a busy machine, but
// never sees two states apart by less than the pause between them minus that lateness.
constexpr std::chrono::milliseconds kPauseSeen{150};

const support::DateTime kCreatedAt = *support::DateTime::parse_rfc3339("2024-05-01T12:00:00Z");

// A temporary data folder with the window's Ready state set, a log for the sample client, and
// archives holding the sample client.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override { app_->set_state(core::state::Ready{}); }
  // A started client writes its log while the folders are removed otherwise: wait for it.
  void TearDown() override {
    if (app_->state() == core::State(core::state::Launching{}) &&
        fs::exists(paths::client_executable())) {
      client_started();
    }
  }

  std::vector<std::uint8_t> client_archive(std::vector<ZipItem> extra = {}) const {
    std::vector<ZipItem> items = {
        {"velmora.x86_64", read_bytes(VELMORA_SAMPLE_CLIENT), ZIP_CM_DEFLATE, 0100755},
        {"data/", "", ZIP_CM_STORE, 040755},
        {"data/level.dat", "level one", ZIP_CM_BZIP2, 0100644},
    };
    items.insert(items.end(), extra.begin(), extra.end());
    return make_zip(items);
  }

  fs::path write_archive(const std::vector<std::uint8_t>& bytes) const {
    const fs::path path = inputs_.path() / "package.zip";
    test_support::write_bytes(path, bytes);
    return path;
  }

  bool client_started() const {
    for (int i = 0; i < 1000; ++i) {
      if (!read_bytes(log()).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path log() const { return inputs_.path() / "client.log"; }

  std::expected<void, Error> local_from_file(const config::UpdateInfo& info, std::string tag,
                                             const std::vector<std::uint8_t>& archive,
                                             core::Channel channel = core::Channel::Release,
                                             Installing state = {}) {
    const fs::path path = write_archive(archive);
    auto file = open_archive_file(path);
    // Never dereferenced when it did not open: the test fails, and so does the caller's check.
    if (!file) {
      ADD_FAILURE() << "cannot open " << path << ": " << file.error().message();
      return std::unexpected(Error(error::ReadZip{path, std::move(file.error())}));
    }
    return run_task(install_local(
        app_, info,
        Update{.channel = channel,
               .tag = std::move(tag),
               .created_at = {},
               .sources = {},
               .key = {},
               .root_key = {},
               .client = &http::Client::shared()},
        Fetched{.archive = std::move(*file), .state = state, .held = {}, .ahead = {}}));
  }

  TempDir data_;
  TempDir inputs_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  ScopedEnv client_log_{"VELMORA_SAMPLE_CLIENT_LOG", log().string()};
  std::shared_ptr<core::Application> app_ = core::Application::create(core::mode::Default{});
};

TEST_F(InstallTest, LocalInstallUnpacksRecordsAndStartsTheClient) {
  fs::create_directories(paths::client_dir());
  test_support::write_bytes(paths::client_dir() / "old.txt", {'o'});

  StateRecorder recorder(*app_);
  ::testing::internal::CaptureStdout();
  auto installed = local_from_file(config::UpdateInfo(), "1.2.0", client_archive());
  const std::string out = ::testing::internal::GetCapturedStdout();
  recorder.stop();
  ASSERT_TRUE(installed.has_value()) << installed.error().message();

  EXPECT_EQ(out, "Running local install...\nLaunching client...\n");
  EXPECT_EQ(read_bytes(paths::client_dir() / "data/level.dat"), "level one");
  EXPECT_EQ(read_bytes(paths::client_dir() / "old.txt"), "o");
  EXPECT_TRUE(client_started());
  // Only the active version is recorded; the updates folder is not touched.
  EXPECT_EQ(saved_active(), "release.1.2.0");
  auto saved = config::UpdateInfo::parse(read_bytes(paths::update_info_file()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->release_versions().empty());
  EXPECT_FALSE(fs::exists(paths::update_zip("1.2.0").parent_path()));

  const std::vector<core::State> expected = {
      core::state::Ready{},
      Installing{.decompress_update = true},
      Installing{.update_database = true, .decompress_update = true},
      core::state::Launching{},
  };
  ASSERT_EQ(recorder.states(), expected);
  EXPECT_GE(recorder.gap(1), kPauseSeen);
  EXPECT_GE(recorder.gap(2), kPauseSeen);
}

TEST_F(InstallTest, LocalInstallKeepsTheFlagsItWasGiven) {
  const auto archive = client_archive();
  StateRecorder recorder(*app_);
  auto installed = local_from_file(config::UpdateInfo(), "d1", archive, core::Channel::Debug,
                                   Installing{.write_archive = true});
  recorder.stop();
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(saved_active(), "debug.d1");
  EXPECT_TRUE(client_started());
  const std::vector<core::State> expected = {
      core::state::Ready{},
      Installing{.write_archive = true, .decompress_update = true},
      Installing{.write_archive = true, .update_database = true, .decompress_update = true},
      core::state::Launching{},
  };
  EXPECT_EQ(recorder.states(), expected);
}

TEST_F(InstallTest, AnArchiveThatCannotBeUnpackedLeavesTheRecordAsItWas) {
  config::UpdateInfo info;
  info.set_active_tag(core::Channel::Release, "1.0.0");
  fs::create_directories(paths::update_info_file().parent_path());
  ASSERT_TRUE(info.save(paths::update_info_file()).has_value());
  const std::string before = read_bytes(paths::update_info_file());

  auto installed = local_from_file(info, "1.1.0",
                                   make_zip({{"../escape.txt", "x", ZIP_CM_STORE, std::nullopt}}));
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error().message(),
              ::testing::StartsWith("Failed to unzip to client folder:\n"));
  EXPECT_EQ(read_bytes(paths::update_info_file()), before);
  // "../escape.txt" from the client folder names a file in the data folder beside it.
  EXPECT_FALSE(fs::exists(paths::client_dir().parent_path() / "escape.txt"));
  EXPECT_EQ(app_->state(), core::State(core::state::Ready{}));
  EXPECT_TRUE(read_bytes(log()).empty());

  auto not_zip = local_from_file(info, "1.1.0", {'n', 'o', 'p', 'e'});
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_EQ(not_zip.error().message(), "Failed to unzip to client folder:\nNot a zip archive");
  EXPECT_FALSE(fs::exists(paths::client_dir()));
}

// An installed version 1.0.0: the client and the record naming it.
class InstalledTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (::testing::Test::IsSkipped()) return;
    info_.set_active_tag(core::Channel::Release, "1.0.0");
    fs::create_directories(paths::client_dir() / "data");
    ASSERT_TRUE(info_.save(paths::update_info_file()).has_value());
    test_support::write_bytes(paths::client_executable(), read_bytes(VELMORA_SAMPLE_CLIENT));
    fs::permissions(paths::client_executable(), fs::perms::owner_exec, fs::perm_options::add);
    test_support::write_bytes(paths::client_dir() / "data/level.dat", "level zero");
    test_support::write_bytes(paths::client_dir() / "old.txt", "old");
    client_before_ = test_support::snapshot(paths::client_dir());
    record_before_ = read_bytes(paths::update_info_file());
  }

  // Installs 1.1.0 from `archive`, which must fail with `message`; then the client, the record
  // and the data folder are as they were, no client was started and nothing else is left.
  void expect_nothing_changes(const std::vector<std::uint8_t>& archive,
                              const ::testing::Matcher<const std::string&>& message) {
    auto installed = local_from_file(info_, "1.1.0", archive);
    ASSERT_FALSE(installed.has_value());
    EXPECT_THAT(installed.error().message(), message);
    EXPECT_EQ(test_support::snapshot(paths::client_dir()), client_before_);
    EXPECT_EQ(read_bytes(paths::update_info_file()), record_before_);
    std::vector<std::string> data;
    for (const auto& e : fs::directory_iterator(paths::client_dir().parent_path())) {
      data.push_back(e.path().filename());
    }
    std::sort(data.begin(), data.end());
    EXPECT_EQ(data, (std::vector<std::string>{"client", "update_info"}));
    EXPECT_EQ(app_->state(), core::State(core::state::Ready{}));
    EXPECT_TRUE(read_bytes(log()).empty());
  }

  config::UpdateInfo info_;
  std::map<std::string, std::string> client_before_;
  std::string record_before_;
};

TEST_F(InstalledTest, AnUnpackThatFailsPartWayChangesNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<ZipItem> last;  // after the whole new client
    std::string error;
    bool as_root = true;  // root writes where permissions forbid it
  };
  const std::vector<Case> cases = {
      {"a file where the package needs a folder",
       [] {},
       {{"old.txt/new.txt", "x", ZIP_CM_STORE, std::nullopt}},
       os_text(ENOTDIR)},
      {"a folder that cannot be written",
       [] {
         fs::create_directories(paths::client_dir() / "locked");
         ::chmod((paths::client_dir() / "locked").c_str(), 0555);
       },
       {{"locked/new.txt", "x", ZIP_CM_STORE, std::nullopt}},
       os_text(EACCES) + "\nThe updater may not change `" +
           (paths::client_dir() / "locked/new.txt").string() +
           "`: make sure that your account may change the game's folder, or install the game in "
           "a folder of your own, then start the updater again.",
       false},
      {"a name longer than the file system takes",
       [] {},
       {{std::string(300, 'n'), "x", ZIP_CM_STORE, std::nullopt}},
       os_text(ENAMETOOLONG) + "\nThe path `" +
           (paths::client_dir() / std::string(300, 'n')).string() +
           "` is too long: install the game in a folder with a shorter path, then start the "
           "updater again."},
      {"a damaged entry",
       [] {},
       {{"damaged.txt", "damaged entry here", ZIP_CM_STORE, std::nullopt}},
       "CRC error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.as_root && ::geteuid() == 0) continue;
    c.prepare();
    client_before_ = test_support::snapshot(paths::client_dir());
    auto archive = client_archive(c.last);
    if (c.error == "CRC error") {
      archive[test_support::find_bytes(archive, "damaged entry")] ^= 1;
    }
    expect_nothing_changes(archive, "Failed to unzip to client folder:\n" + c.error);
    ::chmod((paths::client_dir() / "locked").c_str(), 0755);
  }
}

TEST_F(InstalledTest, AFullOrTooSmallDiskChangesNothing) {
  VELMORA_IN_PRIVATE_MOUNTS();
  // The data folder on a small file system of its own, the installed version copied onto it.
  const fs::path data = paths::client_dir().parent_path();
  const fs::path saved = inputs_.path() / "installed";
  fs::copy(data, saved, fs::copy_options::recursive);
  // Room for the installed client, another copy of it and 400 KiB: too little for the 300
  // one-byte files below, which take a page each.
  const std::uintmax_t client = fs::file_size(VELMORA_SAMPLE_CLIENT);
  const std::string size = "size=" + std::to_string((2 * client) / 1024 + 400) + "k";
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, size.c_str()), 0) << std::strerror(errno);
  fs::copy(saved, data, fs::copy_options::recursive);
  const std::uint64_t free = fs::space(data).available;

  // Few bytes beyond the client, but a page for each file: the disk fills part-way.
  std::vector<ZipItem> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back({"many/" + std::to_string(i), "m", ZIP_CM_STORE, std::nullopt});
  }
  // The player is told of the client's file that did not fit, and what to do.
  expect_nothing_changes(
      client_archive(many),
      ::testing::AllOf(
          ::testing::StartsWith("Failed to unzip to client folder:\n" + os_text(ENOSPC) +
                                "\nThe disk that holds `" +
                                (paths::client_dir() / "many/").string()),
          ::testing::EndsWith("` is full: free some space on it, then start the updater again.")));

  const std::string big(client + (1 << 20), 'b');
  const auto archive = client_archive({{"big.bin", big, ZIP_CM_DEFLATE, std::nullopt}});
  const std::uint64_t needed = client + 9 + big.size();
  EXPECT_EQ(fs::space(data).available, free);
  expect_nothing_changes(
      archive, "Failed to unzip to client folder:\nNot enough free space: " + format_size(needed) +
                   " needed, " + format_size(free) + " free");
  ::umount2(data.c_str(), MNT_DETACH);
}

TEST_F(InstallTest, AZip64PackageWithMoreThan65535EntriesInstalls) {
  // Mostly folder entries, each spelled differently ("many/./././/d7/", ...) for one of a hundred
  // folders, so that the disk holds few things; every 50th entry is a file, the last of them far
  // beyond entry 65,535. libzip writes the ZIP64 end records for that many entries.
  constexpr int kEntries = 70000;
  std::vector<ZipItem> many;
  std::vector<int> files;
  std::set<std::string> folders;
  many.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    if (i % 50 == 0) {
      many.push_back({"files/" + std::to_string(i), std::to_string(i), ZIP_CM_STORE, {}});
      files.push_back(i);
      continue;
    }
    std::string name = "many/";
    for (int bit = 0; bit < 17; ++bit) name += (i >> bit & 1) != 0 ? "./" : "/";
    const std::string folder = "d" + std::to_string(i % 100);
    folders.insert(folder);
    many.push_back({name + folder + "/", "", ZIP_CM_STORE, {}});
  }
  const auto archive = client_archive(many);
  ASSERT_NE(std::search(archive.begin(), archive.end(), kZip64End.begin(), kZip64End.end()),
            archive.end())
      << "not a ZIP64 archive";

  auto installed = local_from_file(config::UpdateInfo(), "64", archive);
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_TRUE(client_started());
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(paths::client_dir() / "many")) {
    made.insert(e.path().filename());
  }
  EXPECT_EQ(made, folders);
  ASSERT_GT(files.back(), 65535);
  for (int i : files) {
    EXPECT_EQ(read_bytes(paths::client_dir() / "files" / std::to_string(i)), std::to_string(i));
  }
  EXPECT_EQ(read_bytes(paths::client_dir() / "data/level.dat"), "level one");
  EXPECT_EQ(saved_active(), "release.64");
}

// A record that cannot be saved fails the install with the client folder as it was: the record
// is written before anything is moved and put in place after the last move, which is undone
// when that fails. Nothing is left beside them, and no client is started.
TEST_F(InstalledTest, ARecordThatCannotBeSavedLeavesTheClientAsItWas) {
  struct Case {
    const char* name;
    std::string blocked;  // the path a folder takes: the temporary file's or the record's own
    int error;
  };
  const Case cases[] = {
      {"before the moves", paths::update_info_file().string() + ".tmp", EISDIR},
      {"after the last move", paths::update_info_file().string(), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c.blocked);
    fs::create_directories(fs::path(c.blocked) / "inside");
    StateRecorder recorder(*app_);
    auto installed = local_from_file(info_, "1.1.0", client_archive());
    recorder.stop();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message(), "Failed to save update info:\n" + os_text(c.error));
    EXPECT_EQ(test_support::snapshot(paths::client_dir()), client_before_);
    EXPECT_TRUE(fs::is_directory(fs::path(c.blocked) / "inside"));
    std::vector<std::string> data;
    for (const auto& e : fs::directory_iterator(paths::client_dir().parent_path())) {
      data.push_back(e.path().filename());
    }
    std::sort(data.begin(), data.end());
    std::vector<std::string> left = {"client", "update_info"};
    if (c.blocked != paths::update_info_file()) left.push_back("update_info.tmp");
    EXPECT_EQ(data, left);
    for (const core::State& state : recorder.states()) {
      EXPECT_NE(state, core::State(Installing{.decompress_update = true}));
    }
    EXPECT_TRUE(read_bytes(log()).empty());
    fs::remove_all(c.blocked);
    ASSERT_TRUE(info_.save(paths::update_info_file()).has_value());
  }
}

// The same for a new client folder put in place in one step (a package of many files): the
// record is put in place after the files are flushed, and when that fails the folder goes again.
TEST_F(InstallTest, ARecordThatCannotBeSavedTakesANewClientFolderAway) {
  std::vector<ZipItem> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back({"many/" + std::to_string(i), "m", ZIP_CM_STORE, std::nullopt});
  }
  fs::create_directories(paths::update_info_file() / "inside");
  auto installed = local_from_file(config::UpdateInfo(), "1.1.0", client_archive(many));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message(), "Failed to save update info:\n" + os_text(EISDIR));
  EXPECT_FALSE(fs::exists(paths::client_dir()));
  std::vector<std::string> data;
  for (const auto& e : fs::directory_iterator(paths::client_dir().parent_path())) {
    data.push_back(e.path().filename());
  }
  EXPECT_EQ(data, std::vector<std::string>{"update_info"});
  EXPECT_TRUE(read_bytes(log()).empty());
}

TEST_F(InstallTest, AMissingClientAfterAnInstallIsTheLaunchError) {
  auto installed =
      local_from_file(config::UpdateInfo(), "2.0.0",
                      make_zip({{"readme.txt", "no client", ZIP_CM_STORE, std::nullopt}}));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message(),
            "Failed to launch child process:\n" + paths::client_executable().string());
  EXPECT_EQ(saved_active(), "release.2.0.0");
}

TEST_F(InstallTest, RemoteInstallKeepsTheArchiveRecordsTheVersionAndStartsTheClient) {
  const auto archive = client_archive();
  OneFileServer server(archive);
  // An older copy of the same tag's archive is replaced.
  fs::create_directories(paths::update_zip("1.2.0").parent_path());
  test_support::write_bytes(paths::update_zip("1.2.0"),
                            std::vector<std::uint8_t>(archive.size() * 2, 'x'));

  StateRecorder recorder(*app_);
  ::testing::internal::CaptureStdout();
  auto installed = run_task(
      install_remote(app_, config::UpdateInfo(),
                     Update{.channel = core::Channel::Release,
                            .tag = "1.2.0",
                            .created_at = kCreatedAt,
                            .sources = {Source{.package_url = server.url(), .key_list_url = {}}},
                            .key = {},
                            .root_key = {},
                            .client = &http::Client::shared()}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  recorder.stop();
  ASSERT_TRUE(installed.has_value()) << installed.error().message();

  EXPECT_EQ(out, "Running remote install...\nRunning local install...\nLaunching client...\n");
  EXPECT_EQ(read_bytes(paths::update_zip("1.2.0")), std::string(archive.begin(), archive.end()));
  EXPECT_EQ(read_bytes(paths::client_dir() / "data/level.dat"), "level one");
  EXPECT_TRUE(client_started());
  auto saved = config::UpdateInfo::parse(read_bytes(paths::update_info_file()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->active_tag(),
            std::make_optional(std::pair<std::string_view, std::string_view>("release", "1.2.0")));
  ASSERT_EQ(saved->release_versions().size(), 1u);
  EXPECT_EQ(saved->release_versions().begin()->second, "1.2.0");
  EXPECT_EQ(saved->release_versions().begin()->first, kCreatedAt);

  // After the download: Installing with no flag (too brief to be seen for sure), then one flag
  // per step, each followed by a pause.
  std::vector<core::State> states = recorder.states();
  auto written =
      std::find(states.begin(), states.end(), core::State(Installing{.write_archive = true}));
  ASSERT_NE(written, states.end());
  for (auto it = states.begin(); it != written; ++it) {
    EXPECT_TRUE(std::holds_alternative<core::state::Downloading>(*it) ||
                *it == core::State(Installing{}) || *it == core::State(core::state::Ready{}))
        << "unexpected state before the archive was written, index " << (it - states.begin());
  }
  const std::vector<core::State> expected = {
      Installing{.write_archive = true},
      Installing{.write_archive = true, .decompress_update = true},
      Installing{.write_archive = true, .update_database = true, .decompress_update = true},
      core::state::Launching{},
  };
  EXPECT_EQ(std::vector<core::State>(written, states.end()), expected);
  const std::size_t at = static_cast<std::size_t>(written - states.begin());
  for (std::size_t i = at; i + 1 < states.size(); ++i) {
    EXPECT_GE(recorder.gap(i), kPauseSeen) << "after state " << i;
  }
}

// A download that fails when its answer told neither a validator nor a length leaves no partial
// file: no later run could continue it. Cut short on every try (the first and three more, 1, 2
// and 4 s apart), and endless on a disk that it fills.
TEST_F(InstallTest, AFailedDownloadThatCannotBeResumedLeavesNoPartialFile) {
  UnresumableServer cut(std::size_t{256} << 10);
  auto failed = run_task(
      install_remote(app_, config::UpdateInfo(),
                     Update{.channel = core::Channel::Release,
                            .tag = "1.2.0",
                            .created_at = kCreatedAt,
                            .sources = {Source{.package_url = cut.url(), .key_list_url = {}}},
                            .key = {},
                            .root_key = {},
                            .client = &http::Client::shared()}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("HTTP error:\nFailed to read request body:\n"));
  // The package's four tries, and the one request for its piece index (never tried again), which
  // this server cuts the same way.
  EXPECT_EQ(cut.answers(), 5);
  EXPECT_TRUE(fs::is_empty(paths::update_zip("1.2.0").parent_path()));
  EXPECT_FALSE(fs::exists(paths::client_dir()));
  EXPECT_FALSE(fs::exists(paths::update_info_file()));
}

TEST_F(InstallTest, AnEndlessAnswerThatFillsTheDiskLeavesNoPartialFile) {
  VELMORA_IN_PRIVATE_MOUNTS();
  const fs::path updates = paths::update_zip("1.2.0").parent_path();
  fs::create_directories(updates);
  ASSERT_EQ(::mount("tmpfs", updates.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  UnresumableServer endless(std::nullopt);
  auto failed = run_task(
      install_remote(app_, config::UpdateInfo(),
                     Update{.channel = core::Channel::Release,
                            .tag = "1.2.0",
                            .created_at = kCreatedAt,
                            .sources = {Source{.package_url = endless.url(), .key_list_url = {}}},
                            .key = {},
                            .root_key = {},
                            .client = &http::Client::shared()}));
  const bool empty = fs::is_empty(updates);
  const std::uint64_t free = fs::space(updates).available;
  const std::uint64_t capacity = fs::space(updates).capacity;
  ::umount2(updates.c_str(), MNT_DETACH);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("Failed to write zip:\n" + os_text(ENOSPC)));
  EXPECT_TRUE(empty);
  EXPECT_EQ(free, capacity);
  EXPECT_FALSE(fs::exists(paths::client_dir()));
  EXPECT_FALSE(fs::exists(paths::update_info_file()));
}

TEST_F(InstallTest, RemoteInstallFailuresOfTheArchiveFile) {
  OneFileServer server(client_archive());
  const fs::path updates = paths::update_zip("1.2.0").parent_path();
  auto remote = [&] {
    return run_task(
        install_remote(app_, config::UpdateInfo(),
                       Update{.channel = core::Channel::Release,
                              .tag = "1.2.0",
                              .created_at = kCreatedAt,
                              .sources = {Source{.package_url = server.url(), .key_list_url = {}}},
                              .key = {},
                              .root_key = {},
                              .client = &http::Client::shared()}));
  };

  // A file where the updates folder must be.
  fs::create_directories(updates.parent_path());
  test_support::write_bytes(updates, {'f'});
  auto no_folder = remote();
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message(), "Failed to create zip:\n" + os_text(ENOTDIR));
  fs::remove(updates);

  // A folder where the archive file must be: the message names the file, not the system's text.
  fs::create_directories(paths::update_zip("1.2.0"));
  auto no_file = remote();
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error().message(), "Failed to create zip:\ncould not create `" +
                                           paths::update_zip("1.2.0").string() + "`");
  fs::remove(paths::update_zip("1.2.0"));

  // An updates folder that the player's account may not change (root may): the message names the
  // archive and says what to do.
  if (::geteuid() != 0) {
    fs::create_directories(updates);
    fs::permissions(updates, fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = remote();
    fs::permissions(updates, fs::perms::owner_all);
    ASSERT_FALSE(denied.has_value());
    const std::string archive = paths::update_zip("1.2.0").string();
    EXPECT_EQ(denied.error().message(),
              "Failed to create zip:\ncould not create `" + archive +
                  "`\nThe updater may not change `" + archive +
                  "`: make sure that your account may change the game's folder, or install the "
                  "game in a folder of your own, then start the updater again.");
  }

  // Too little room for the declared length: a one-page file system of its own, where one can
  // be mounted. Refused before anything is written.
  fs::create_directories(updates);
  if (::mount("tmpfs", updates.c_str(), "tmpfs", 0, "size=4k") == 0) {
    auto full = remote();
    const bool partial = fs::exists(part_path(paths::update_zip("1.2.0")));
    ::umount2(updates.c_str(), MNT_DETACH);
    ASSERT_FALSE(full.has_value());
    const std::string size = format_size(client_archive().size());
    EXPECT_EQ(full.error().message(),
              "Failed to write zip:\nNot enough free space: " + size + " needed, 4.0 KiB free");
    EXPECT_FALSE(partial);
  }

  EXPECT_FALSE(fs::exists(paths::client_dir()));
  EXPECT_FALSE(fs::exists(paths::update_info_file()));
  EXPECT_TRUE(read_bytes(log()).empty());
}

}  // namespace
}  // namespace velmora::logic
