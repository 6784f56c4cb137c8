/*
 * Tests a lock that is tied to a file and held for as long as its FileLock object or its process
 * lives. The first tests follow one lock through a move, the end of its scope and the killing of
 * its holder, each time trying to take it again from this process. The table then puts different
 * things at the lock's path and checks whether the lock is taken or which error comes back.
 */
#include "platform/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

// True only for a lock that someone holds. An attempt that failed with an IoError gives false, so
// such a failure cannot pass for a held lock.
bool held_elsewhere(const std::expected<FileLock, LockFailure>& attempt) {
  return !attempt && std::holds_alternative<LockHeldElsewhere>(attempt.error());
}

mode_t current_umask() {
  // The mask can be read only by setting it, so it is set and put back at once. It belongs to the
  // whole process: no other thread may create files in between.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

TEST(FileLock, OneHolderAtATimeUntilItLetsGo) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "updater.lock";
  {
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // With a umask of 022 this is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~current_umask());
    // Another open of the same file, in this process too, finds it taken.
    EXPECT_TRUE(held_elsewhere(FileLock::try_acquire(path)));
    // The lock goes with the move. `first` stays alive until the end of the block, and the lock
    // must still be held by `moved`.
    FileLock moved = std::move(*first);
    EXPECT_TRUE(held_elsewhere(FileLock::try_acquire(path)));
  }
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
  // The file stays after the lock is released, and nothing was written into it.
  EXPECT_EQ(read_bytes(path), "");
}

// A process that holds the lock and is killed gives it back without any step of its own.
TEST(FileLock, AKilledHolderReleasesIt) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "updater.lock";
  // The child reports through this pipe once it has tried the lock. Without it the parent could
  // try first and take the lock itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Held until the process dies: the child sleeps in `pause` and never leaves this block, so no
    // destructor releases the lock.
    auto lock = FileLock::try_acquire(path);
    const char word = lock ? 'y' : 'n';
    (void)!::write(ready[1], &word, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char word = 0;
  // The parent has closed its own writing end, so if the child dies before it writes, this returns
  // 0 and the test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &word, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(word, 'y');

  EXPECT_TRUE(held_elsewhere(FileLock::try_acquire(path)));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // `kill` only sends the signal. The wait before this line makes sure that the process has ended
  // and its files are closed.
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

// What lies at the lock's path, and what becomes of the attempt.
struct LockCase {
  const char* name;
  std::function<void(const fs::path& path)> prepare;
  int error;  // the expected errno; 0: the lock is taken; -1: not a regular file
  // Set where the error comes from missing write permission, which does not stop root.
  bool needs_unprivileged = false;
};

// Found by GoogleTest through the argument's type; failures then show the case's name.
void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.name;
}

class FileLockAt : public ::testing::TestWithParam<LockCase> {};

TEST_P(FileLockAt, TakesItOrSaysWhy) {
  const LockCase& c = GetParam();
  if (c.needs_unprivileged && ::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  test_support::TempDir dir;
  const fs::path path = dir.path() / "data" / "updater.lock";
  fs::create_directories(path.parent_path());
  // The target of the link case. Its content is compared at the end of every case, to show that
  // the attempt did not write through the link.
  write_bytes(dir.path() / "elsewhere", "keep");
  c.prepare(path);

  auto attempt = FileLock::try_acquire(path);
  std::error_code ignored;
  // Gives the folder its rights back so that the temporary directory can be removed. It comes
  // before the checks because a failed ASSERT leaves the function. The error is ignored because in
  // one case the folder is gone.
  fs::permissions(path.parent_path(), fs::perms::owner_all, ignored);
  if (c.error == 0) {
    EXPECT_TRUE(attempt.has_value());
  } else {
    ASSERT_FALSE(attempt.has_value());
    ASSERT_TRUE(std::holds_alternative<IoError>(attempt.error()));
    const IoError& error = std::get<IoError>(attempt.error());
    if (c.error < 0) {
      EXPECT_EQ(error.message(), not_a_regular_file().message());
    } else {
      EXPECT_EQ(error.os_code(), c.error) << error.message();
    }
  }
  EXPECT_EQ(read_bytes(dir.path() / "elsewhere"), "keep");
}

// The FIFO has no other end open, so an open that waits for one would hang the test.
INSTANTIATE_TEST_SUITE_P(
    Table, FileLockAt,
    ::testing::Values(
        LockCase{"AnExistingFileKeepsItsContent",
                 [](const fs::path& p) { write_bytes(p, "anything"); }, 0},
        LockCase{"AReadOnlyFile",
                 [](const fs::path& p) {
                   write_bytes(p, "");
                   fs::permissions(p, fs::perms(0444));
                 },
                 0},
        LockCase{"AReadOnlyFileInAReadOnlyFolder",
                 [](const fs::path& p) {
                   // The file is made before its folder loses write permission, since afterwards
                   // an ordinary user could not create it.
                   write_bytes(p, "");
                   fs::permissions(p, fs::perms(0444));
                   fs::permissions(p.parent_path(), fs::perms(0555));
                 },
                 0},
        LockCase{"NoFileInAReadOnlyFolder",
                 [](const fs::path& p) { fs::permissions(p.parent_path(), fs::perms(0555)); },
                 EACCES, true},
        LockCase{"NoFolder", [](const fs::path& p) { fs::remove(p.parent_path()); }, ENOENT},
        LockCase{"AFolder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR},
        LockCase{
            "ALinkIsNotFollowed",
            [](const fs::path& p) { fs::create_symlink(p.parent_path() / ".." / "elsewhere", p); },
            ELOOP},
        LockCase{"AFifoDoesNotBlock", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::platform
