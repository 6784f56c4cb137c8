// A package left whole in the updates folder by a run whose unpack failed (a full disk) is taken
// by the next run when it is shown to be the release's, instead of being downloaded again.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "e2e/signed_feed.h"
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
};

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

}  // namespace
}  // namespace velmora
