// A package left whole in the updates folder by a run whose unpack failed (a full disk) is taken
// by the next run when it is shown to be the release's, instead of being downloaded again.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "e2e/signed_feed.h"
#include "place/space.h"
#include "test_support/rerun.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

class KeptPackage : public e2e::SignedFeed {
 public:
  // 1 MiB of bytes that do not compress in the client: its files need as much room again as
  // its package.
  void add_bulk() {
    std::mt19937 random(7);
    std::string bulk(1 << 20, '\0');
    for (char& c : bulk) c = static_cast<char>(random());
    write_bytes(client_src() / "data" / "bulk.bin", bulk);
  }

  // Release 2.0 with the bulk, served, and the data folder on a disk with room for its package but
  // not for the package and its files (a mount that fails fails the test).
  void publish_on_a_small_disk() {
    add_bulk();
    publish("2.0", "2026-12-01T10:00:00Z");
    const std::uintmax_t package_size = std::filesystem::file_size(package("2.0"));
    const std::string room = "size=" + std::to_string(package_size / 1024 + 256) + "k";
    ASSERT_EQ(::mount("tmpfs", data().c_str(), "tmpfs", 0, room.c_str()), 0)
        << std::strerror(errno);
    write_bytes(info_file(), e2e::kInfo);
    feed_.start();
  }
  // Gives the disk room for everything.
  void make_room() const {
    ASSERT_EQ(::mount("tmpfs", data().c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0)
        << std::strerror(errno);
  }
  std::filesystem::path kept() const { return data() / "updates" / "velmora-2.0.zip"; }

  // Release 2.0 with the bulk, and the data folder on a disk without room for its package (a
  // mount that fails fails the test).
  void publish_on_a_tiny_disk(const std::vector<std::string>& server_options) {
    add_bulk();
    publish("2.0", "2026-12-01T10:00:00Z");
    const std::uintmax_t package_size = std::filesystem::file_size(package("2.0"));
    const std::string room = "size=" + std::to_string(package_size / 1024 / 2) + "k";
    ASSERT_EQ(::mount("tmpfs", data().c_str(), "tmpfs", 0, room.c_str()), 0)
        << std::strerror(errno);
    write_bytes(info_file(), e2e::kInfo);
    feed_.start(server_options);
  }
  // The room that the files of release 2.0 take.
  std::uint64_t files_size() const {
    std::uint64_t size = 0;
    for (const auto& file : fs::recursive_directory_iterator(client_src())) {
      if (file.is_regular_file()) size += file.file_size();
    }
    return size;
  }
  // The disk's free space, and the room its files hold.
  std::uint64_t free_space() const {
    struct statvfs st {};
    return ::statvfs(data().c_str(), &st) == 0 ? std::uint64_t{st.f_bavail} * st.f_frsize : 0;
  }
  std::uint64_t used_space() const {
    struct statvfs st {};
    return ::statvfs(data().c_str(), &st) == 0
               ? std::uint64_t{st.f_blocks - st.f_bfree} * st.f_frsize
               : 0;
  }
  // Makes the disk's free space `bytes` (in whole pages, none beyond `bytes`).
  void make_room_of(std::uint64_t bytes) const {
    constexpr std::uint64_t kPage = 4096;
    const std::uint64_t size = (used_space() + bytes) / kPage * kPage;
    const std::string option = "size=" + std::to_string(size);
    ASSERT_EQ(::mount("tmpfs", data().c_str(), "tmpfs", MS_REMOUNT, option.c_str()), 0)
        << std::strerror(errno);
  }
};

// The largest number of bytes that the figure `text` ("2.1 MiB", as `format_size` writes it)
// stands for: the figure and half a tenth of its unit.
std::uint64_t most_bytes_of(const std::string& text) {
  const std::size_t space = text.find(' ');
  const std::string unit = text.substr(space + 1);
  std::uint64_t scale = 1;
  for (const char* name : {"KiB", "MiB", "GiB"}) {
    scale *= 1024;
    if (unit == name) {
      const std::size_t dot = text.find('.');
      const std::uint64_t tenths = std::stoull(text.substr(0, dot)) * 10 +
                                   std::stoull(text.substr(dot + 1, space - dot - 1));
      return (tenths * 2 + 1) * scale / 20;
    }
  }
  return std::stoull(text.substr(0, space));
}

// On a disk with room for the package but not for the package and its files, the run fails in
// the unpack and leaves the package whole; with room made, the next run fetches only the
// signature, checks the kept package against it and installs it. A kept file that is not the
// signed package is downloaded again.
TEST_F(KeptPackage, ASignedPackageLeftWholeIsNotDownloadedAgain) {
  VELMORA_IN_PRIVATE_MOUNTS();
  publish_on_a_small_disk();
  if (HasFatalFailure()) return;
  const fs::path kept = this->kept();

  auto r = updater({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Not enough free space"), std::string::npos) << r.err;
  EXPECT_TRUE(read_bytes(kept) == read_bytes(package("2.0")));

  make_room();
  if (HasFatalFailure()) return;
  fs::remove(feed_.request_log());
  r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(feed_.requests(),
            "GET /v1/client/latestVersions/release 200\n"
            "GET /packages/2.0/velmora-linux.zip.minisig 200\n");
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "bulk.bin"),
            read_bytes(client_src() / "data" / "bulk.bin"));
  EXPECT_TRUE(client_started());
  EXPECT_NE(read_bytes(data() / "updater.log").find("Package not downloaded again: "),
            std::string::npos);

  // The same name holding other bytes: not the release's, so the package is fetched whole.
  write_bytes(info_file(), e2e::kInfo);
  std::string damaged = read_bytes(package("2.0"));
  damaged[damaged.size() / 2] ^= 1;
  write_bytes(kept, damaged);
  fs::remove(feed_.request_log());
  fs::remove(client_log());
  r = updater({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(feed_.requests().find("GET /packages/2.0/velmora-linux.zip 200\n"), std::string::npos)
      << feed_.requests();
  EXPECT_TRUE(read_bytes(kept) == read_bytes(package("2.0")));
  ::umount2(data().c_str(), MNT_DETACH);
}

// Without a key the kept package is taken when the server still answers its URL with the
// validator and length recorded when it was downloaded (one request, cut after its head); once
// the server's file changed it is downloaded again.
TEST_F(KeptPackage, AnUnsignedPackageLeftWholeIsTakenWhileTheServerStillServesIt) {
  VELMORA_IN_PRIVATE_MOUNTS();
  publish_on_a_small_disk();
  if (HasFatalFailure()) return;
  const fs::path kept = this->kept();
  const auto inode = [&kept] {
    struct stat st {};
    return ::stat(kept.c_str(), &st) == 0 ? st.st_ino : 0;
  };

  auto r = updater({}, VELMORA_UPDATER_EXE);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Not enough free space"), std::string::npos) << r.err;
  ASSERT_TRUE(read_bytes(kept) == read_bytes(package("2.0")));
  EXPECT_TRUE(fs::exists(data() / "updates" / "velmora-2.0.zip.info"));
  const auto first = inode();

  make_room();
  if (HasFatalFailure()) return;
  r = updater({}, VELMORA_UPDATER_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(read_bytes(data() / "client" / "data" / "bulk.bin"),
            read_bytes(client_src() / "data" / "bulk.bin"));
  EXPECT_NE(read_bytes(data() / "updater.log").find("Package not downloaded again: "),
            std::string::npos);

  // The server's file changed since (a new modification time, so a new validator).
  write_bytes(info_file(), e2e::kInfo);
  fs::last_write_time(package("2.0"), fs::last_write_time(package("2.0")) + std::chrono::hours(1));
  r = updater({}, VELMORA_UPDATER_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(inode(), first);
  EXPECT_TRUE(read_bytes(kept) == read_bytes(package("2.0")));
  ::umount2(data().c_str(), MNT_DETACH);
}

// On a disk without room for the package, the run names what the whole update needs there: the
// package and its files (their sizes from the package's central directory, fetched from its end).
// Freeing just that much is enough: the next run downloads and installs. From a server that
// answers no ranges the end cannot be fetched, and the download's own need is named as before.
TEST_F(KeptPackage, OneFreeingOfTheNamedRoomIsEnough) {
  VELMORA_IN_PRIVATE_MOUNTS();
  struct Case {
    const char* name;
    std::vector<std::string> server_options;
    bool whole;  // the package's files are in the figure
  };
  const Case cases[] = {{"ranges answered", {}, true}, {"no ranges", {"--no-ranges"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish_on_a_tiny_disk(c.server_options);
    if (HasFatalFailure()) return;
    const std::uint64_t package_size = fs::file_size(package("2.0"));

    auto r = updater({});
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "Not enough free space: ";
    const std::size_t at = r.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::size_t end = r.err.find(" needed, ", at);
    ASSERT_NE(end, std::string::npos) << r.err;
    const std::string needed = r.err.substr(at + prefix.size(), end - at - prefix.size());
    const std::uint64_t whole = package_size + files_size();
    EXPECT_EQ(needed, logic::format_size(c.whole ? whole : package_size)) << r.err;
    EXPECT_EQ(feed_.requests().find("206") != std::string::npos, c.whole)
        << feed_.requests() << r.err;

    if (c.whole) {
      // Just the room named, and the next run installs. The figure counts the files' bytes: what
      // the file system rounds up (a page a file) and the updater's own small files (its log, the
      // record, the download's information) come on top, a few KiB each.
      std::uint64_t files = 0;
      for (const auto& file : fs::recursive_directory_iterator(client_src())) {
        if (file.is_regular_file()) ++files;
      }
      const std::uint64_t room = most_bytes_of(needed) + (files + 16) * 4096;
      make_room_of(room);
      if (HasFatalFailure()) return;
      ASSERT_LE(free_space(), room);
      r = updater({});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_bytes(data() / "client" / "data" / "bulk.bin"),
                read_bytes(client_src() / "data" / "bulk.bin"));
      EXPECT_TRUE(client_started());
    }
    feed_.stop();
    ::umount2(data().c_str(), MNT_DETACH);
    fs::remove_all(feed_dir());
    fs::remove_all(client_src() / "data" / "bulk.bin");
  }
}

}  // namespace
}  // namespace velmora
