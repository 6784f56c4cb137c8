/*
 * Opens, creates, reads, writes, moves, removes and flushes files through POSIX calls, reporting
 * failures as IoError values built from errno. Work below a root folder goes through
 * open_folder_below, which walks one path component at a time from descriptor to descriptor and
 * refuses symbolic links; the last name is then handled relative to the folder reached. Files are
 * opened first and checked with fstat on the open descriptor, so the check and the later reads or
 * writes concern the same file. The creating functions share one rule for permission bits, based
 * on the umask read at startup. MovesBelow keeps its last folder open between calls, so a run of
 * moves in one folder walks the path once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/file_changes.h"
#include "platform/files.h"

namespace velmora::platform {

namespace {

// The process's umask, read once before any thread can create files: reading it means setting it.
const mode_t kUmask = [] {
  // The mask passed here is in force only until the next line restores the one that was read.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}();

// Opens `name` (relative to the folder `dir`, or to the working folder with AT_FDCWD) for reading
// without blocking (a FIFO with no writer, a device) and checks that it is a regular file; the
// descriptor is then switched back to blocking reads.
std::expected<int, IoError> open_regular_at(int dir, const char* name, FinalLink link) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  // O_NOFOLLOW concerns the last component of `name` only; links in earlier components are still
  // followed.
  if (link == FinalLink::NotFollowed) flags |= O_NOFOLLOW;
  int fd = ::openat(dir, name, flags);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  // The error is stored before the descriptor is closed, because close may overwrite errno.
  std::optional<IoError> failure;
  // The first failure in this order is the one reported.
  if (::fstat(fd, &st) != 0) {  // NOLINT(bugprone-branch-clone)
    failure = IoError::last_os_error();
  } else if (S_ISDIR(st.st_mode)) {
    failure = IoError::os(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    failure = not_a_regular_file();
  } else if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    failure = IoError::last_os_error();
  }
  if (failure) {
    ::close(fd);
    return std::unexpected(std::move(*failure));
  }
  return fd;
}

std::expected<int, IoError> open_regular_for_reading(const std::filesystem::path& path,
                                                     FinalLink link) {
  // With AT_FDCWD a relative path starts at the working folder, and an absolute one ignores it.
  return open_regular_at(AT_FDCWD, path.c_str(), link);
}

// A stream over the descriptor `fd`, which it takes over (also on failure).
std::expected<std::FILE*, IoError> read_stream(int fd) {
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    // After a failed fdopen the descriptor still belongs to this function, so it is closed here;
    // after success it belongs to the stream and must not be closed separately.
    IoError error = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return stream;
}

}  // namespace

// Answers by really opening the file, so permissions count too. A symbolic link as the last
// component gives false, even if it leads to a regular file.
bool can_open_regular_file(const std::filesystem::path& path) {
  auto fd = open_regular_for_reading(path, FinalLink::NotFollowed);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// The descriptor passes from the open to the stream and then to the File; read_stream closes it on
// failure, so neither error return here leaks it.
std::expected<File, IoError> File::open_read(const std::filesystem::path& path, FinalLink link) {
  auto fd = open_regular_for_reading(path, link);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto stream = read_stream(*fd);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return File(*stream);
}

// Asks the open descriptor and not a path, so the answer stays about this file even if its name
// has been moved or replaced.
std::expected<std::uint64_t, IoError> File::size() const {
  struct stat st {};
  if (::fstat(::fileno(stream_), &st) != 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// Fills `buffer` from `offset` and returns the number of bytes read, which is smaller than the
// buffer only when the file ends first. For 100 bytes at offset 50 of a 120-byte file, the first
// pread can give 70, the next one at offset 120 gives 0, and 70 is returned. pread leaves the
// descriptor's position alone.
std::expected<std::size_t, IoError> File::read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buffer) const {
  const int fd = ::fileno(stream_);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The file held so far is closed before the other one is taken over. The source is left with -1,
// so its destructor closes nothing.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// One write may accept only part of the bytes, so the loop drops what was taken and offers the
// rest. After an error, an unknown part of `bytes` may already be in the file. An empty span
// succeeds without a system call.
std::expected<void, IoError> OutputFile::write_all_here(std::span<const std::uint8_t> bytes) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    // No progress without an error would otherwise repeat forever, so it is reported as an I/O
    // error.
    if (n == 0) return std::unexpected(IoError::os(EIO));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Lets the kernel copy up to `length` bytes and returns how many it copied. Any count below
// `length`, 0 included, is a normal result: the caller carries on from `offset` plus that count.
// Outside Linux the result is 0, which leaves the whole copy to the caller.
std::expected<std::uint64_t, IoError> OutputFile::copy_in_system(const File& source,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t length) {
  std::uint64_t done = 0;
#ifdef __linux__
  const int from = ::fileno(source.stream());
  while (done < length) {
    auto at = static_cast<off64_t>(offset + done);
    // Each call asks for at most 1 GiB. A length of 2.5 GiB takes three rounds of 1, 1 and 0.5 GiB
    // if each one is carried out in full.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
    // The source is read at the explicit offset `at`, so its own position does not move. The null
    // output offset makes the kernel write at the output's position and advance it, so a later
    // write continues right behind the copied bytes.
    const ssize_t n = ::copy_file_range(from, &at, static_cast<int>(handle_), nullptr, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // Not between these files (another file system, an old kernel, a file opened for appending):
    // the caller copies the rest.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                  errno == EBADF)) {
      break;
    }
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) break;  // the source ended: the caller's read reports it
    done += static_cast<std::uint64_t>(n);
  }
#else
  (void)source;
  (void)offset;
  (void)length;
#endif
  return done;
}

void OutputFile::start_writeback() {
#ifdef __linux__
  // Offset 0 with length 0 means the whole file. This only starts writing dirty pages out; it does
  // not wait for them, and its result is ignored, so it says nothing about the data being on disk.
  if (handle_ >= 0) ::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

std::expected<void, IoError> OutputFile::close_here() {
  // The handle is given up before the close, so the destructor cannot close the same number again,
  // even after a failure. A second call finds -1 and succeeds.
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports EINTR. Trying again could close a
  // descriptor that another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
  return {};
}

namespace {

using posix::Fd;

// Accepts a name that stays within its folder: "a.txt" passes, while "", ".", ".." and "a/b" do
// not. A zero byte is refused because c_str() would end there and name a different file.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Walks from `root` through `components`, creating missing folders (unless `create` is false)
// and following no symbolic link. Returns the descriptor of the last folder.
std::expected<int, IoError> open_folder_below(const std::filesystem::path& root,
                                              std::span<const std::string> components,
                                              bool create = true) {
  // The root itself may be a symbolic link, since O_NOFOLLOW is used only for the components below
  // it. The root must exist; it is not created.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(IoError::last_os_error());
  for (const std::string& name : components) {
    if (!plain_name(name)) return std::unexpected(IoError::os(EINVAL));
    // EEXIST is accepted whatever the existing entry is. If it is a file or a link, the openat
    // below fails on it.
    if (create && ::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last_os_error());
    }
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(IoError::last_os_error());
    dir.reset(next);
  }
  // Ownership goes to the caller, which must close the descriptor. With no components this is the
  // root folder itself.
  return dir.release();
}

}  // namespace

std::expected<File, IoError> File::open_read_below(const std::filesystem::path& root,
                                                   std::span<const std::string> components) {
  // The last name is checked here because open_folder_below sees only the folders before it. The
  // empty check comes first, as back() on an empty span is undefined.
  if (components.empty() || !plain_name(components.back())) {
    return std::unexpected(IoError::os(EINVAL));
  }
  auto opened = open_folder_below(root, components.first(components.size() - 1), false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd dir(*opened);
  auto fd = open_regular_at(dir.get(), components.back().c_str(), FinalLink::NotFollowed);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto stream = read_stream(*fd);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return File(*stream);
}

bool File::made_with_mode(std::uint32_t mode) const {
  // The same rule as in create_file_below: the umask is applied to the permission bits, and the
  // owner can always read and write. With a umask of 022, mode 0666 gives 0644, and 0444 gives
  // 0444 | 0600 = 0644.
  const mode_t wanted = (static_cast<mode_t>(mode) & 0777 & ~kUmask) | 0600;
  struct stat st {};
  // The comparison with 07777 includes the setuid, setgid and sticky bits, so a file carrying one
  // of them does not match. A file with a second hard link does not match either.
  return ::fstat(::fileno(stream_), &st) == 0 && st.st_nlink == 1 && (st.st_mode & 07777) == wanted;
}

std::expected<void, IoError> detail::create_folder_below(const std::filesystem::path& root,
                                                         std::span<const std::string> components) {
  // A folder that already exists counts as success. New folders get 0755 less the umask bits.
  auto dir = open_folder_below(root, components);
  if (!dir) return std::unexpected(std::move(dir.error()));
  ::close(*dir);
  return {};
}

// Returns true if this call removed the folder and false if there was no such folder to remove,
// which includes a link or a file in its place. A folder that still has entries is an error, as
// rmdir does not remove it. An empty `components` means the root itself.
std::expected<bool, IoError> detail::remove_folder_below_once(
    const std::filesystem::path& root, std::span<const std::string> components) {
  if (components.empty()) {
    if (!is_plain_folder(root)) return false;
    if (::rmdir(root.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::last_os_error());
  }
  if (!plain_name(components.back())) return std::unexpected(IoError::os(EINVAL));
  auto opened = open_folder_below(root, components.first(components.size() - 1), false);
  if (!opened) {
    // A folder on the way that is missing, or is a file or a link, means there is nothing below it
    // to remove. An error without a system code becomes 0, which matches none of these and is
    // passed on.
    const int code = opened.error().os_code().value_or(0);
    if (code == ENOENT || code == ENOTDIR || code == ELOOP) return false;
    return std::unexpected(std::move(opened.error()));
  }
  const Fd dir(*opened);
  const char* name = components.back().c_str();
  struct stat st {};
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) return false;
  if (::unlinkat(dir.get(), name, AT_REMOVEDIR) == 0) return true;
  // The folder may have gone between the fstatat and this call; that is the same outcome as not
  // finding it.
  if (errno == ENOENT) return false;
  return std::unexpected(IoError::last_os_error());
}

std::expected<OutputFile, IoError> detail::create_file_below(
    const std::filesystem::path& root, std::span<const std::string> components,
    std::uint32_t mode) {
  if (components.empty() || !plain_name(components.back())) {
    return std::unexpected(IoError::os(EINVAL));
  }
  auto opened = open_folder_below(root, components.first(components.size() - 1));
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd dir(*opened);
  const char* name = components.back().c_str();
  // O_NONBLOCK: a FIFO of that name must not hang the caller. Not truncated before it is known
  // to be a regular file.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const mode_t wanted = (static_cast<mode_t>(mode) & 0777 & ~kUmask) | 0600;
  int fd = ::openat(dir.get(), name, kFlags, wanted);
  if (fd < 0 && (errno == ELOOP || errno == ENXIO)) {
    struct stat st {};
    // Saved because fstatat may overwrite errno, while the branches below still need the reason
    // the open failed.
    const int open_error = errno;
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      // A symbolic link of that name: replace the link itself, never write through it.
      if (::unlinkat(dir.get(), name, 0) != 0) return std::unexpected(IoError::last_os_error());
      // O_EXCL makes this fail if something has taken the name again since the unlink, so nothing
      // but a newly created file is opened here.
      fd = ::openat(dir.get(), name, kFlags | O_EXCL, wanted);
    } else if (open_error == ENXIO) {
      // A FIFO with no reader, or a device that is not there.
      return std::unexpected(not_a_regular_file());
    } else {
      // Puts the first error back for the shared check below, which also handles a failure of the
      // second openat.
      errno = open_error;
    }
  }
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  // From here on the OutputFile owns the descriptor, so the early returns below close it.
  OutputFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  // An empty file is not truncated: on ext4 that would have all its data written out when it is
  // closed (the guard for files rewritten in place), which a large download does not need and
  // which a later flush of other files would wait for.
  if (::fcntl(fd, F_SETFL, O_WRONLY) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0) ||
      ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0)) {
    return std::unexpected(IoError::last_os_error());
  }
  return file;
}

std::expected<OutputFile, IoError> detail::create_new_file(const std::filesystem::path& path,
                                                           std::uint32_t mode) {
  // With a umask of 077, mode 0755 becomes 0700. The owner's read and write bits are added last,
  // so no umask can remove them from `wanted`.
  const mode_t wanted = (static_cast<mode_t>(mode) & 0777 & ~kUmask) | 0600;
  // O_EXCL refuses any existing entry of that name, a dangling link included. The file is
  // therefore new, and needs neither a type check nor truncation.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, wanted);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  OutputFile file(fd);
  // The umask took the owner's read and write bits away: put them back.
  if ((wanted & ~kUmask) != wanted && ::fchmod(fd, wanted) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return file;
}

std::expected<void, IoError> set_file_mode(const std::filesystem::path& path, std::uint32_t mode) {
  // Keeps to the rule of the creating functions, so a mode set later equals the one the file would
  // have been created with.
  const mode_t wanted = (static_cast<mode_t>(mode) & 0777 & ~kUmask) | 0600;
  if (::chmod(path.c_str(), wanted) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Existing content is kept, and O_APPEND sends each write to the current end. A new file gets 0666
// less the umask bits, such as 0644 with 022; the mode of an existing file is left as it is.
std::expected<OutputFile, IoError> detail::open_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0666);
  if (fd < 0) {
    // ENXIO: a FIFO with no reader, or a device that is not there.
    return std::unexpected(errno == ENXIO ? not_a_regular_file() : IoError::last_os_error());
  }
  OutputFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  // F_SETFL replaces the status flags as a whole. O_APPEND must be named again to survive while
  // O_NONBLOCK is dropped; the access mode is not affected.
  if (::fcntl(fd, F_SETFL, O_APPEND) != 0) return std::unexpected(IoError::last_os_error());
  return file;
}

MovesBelow::MovesBelow(std::filesystem::path root) : root_(std::move(root)) {}

MovesBelow::~MovesBelow() {
  if (folder_ >= 0) ::close(static_cast<int>(folder_));
}

// Renames `from` to the place below the root given by `components`, creating missing folders. An
// existing file of that name is replaced in one step. A rename cannot cross file systems, so
// `from` has to be on the same one.
std::expected<void, IoError> MovesBelow::move_in_once(const std::filesystem::path& from,
                                                      std::span<const std::string> components) {
  if (components.empty() || !plain_name(components.back())) {
    return std::unexpected(IoError::os(EINVAL));
  }
  const auto folders = components.first(components.size() - 1);
  // While folder_ is open, folders_ holds the components that led to it. Moving to a/b/x and then
  // a/b/y walks a/b once; a/c/z after that walks again.
  if (folder_ < 0 || !std::ranges::equal(folders, folders_)) {
    auto opened = open_folder_below(root_, folders);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The old folder is let go only after the new one has been opened, so a failed walk leaves
    // descriptor and names matching each other.
    if (folder_ >= 0) ::close(static_cast<int>(folder_));
    folder_ = *opened;
    folders_.assign(folders.begin(), folders.end());
  }
  if (::renameat(AT_FDCWD, from.c_str(), static_cast<int>(folder_), components.back().c_str()) !=
      0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// Returns true if the entry was moved and false if there was nothing to move. It shares the kept
// folder with move_in_once, so alternating between both directions in one folder needs no new
// walk.
std::expected<bool, IoError> MovesBelow::move_out_once(std::span<const std::string> components,
                                                       const std::filesystem::path& to) {
  if (components.empty() || !plain_name(components.back())) {
    return std::unexpected(IoError::os(EINVAL));
  }
  const auto folders = components.first(components.size() - 1);
  if (folder_ < 0 || !std::ranges::equal(folders, folders_)) {
    // Follows no link and creates nothing: a missing folder on the way means nothing to move.
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(IoError::last_os_error());
    for (const std::string& name : folders) {
      if (!plain_name(name)) return std::unexpected(IoError::os(EINVAL));
      const int next =
          ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A missing folder, or a file or link in its place, is told apart from real errors here. The
      // kept folder has not been touched yet and remains usable.
      if (next < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return false;
      if (next < 0) return std::unexpected(IoError::last_os_error());
      dir.reset(next);
    }
    if (folder_ >= 0) ::close(static_cast<int>(folder_));
    folder_ = dir.release();
    folders_.assign(folders.begin(), folders.end());
  }
  const int dir = static_cast<int>(folder_);
  const char* name = components.back().c_str();
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::last_os_error());
  }
  // Folders are left where they are. A symbolic link is not followed by fstatat or renameat, so
  // the link itself is moved.
  if (S_ISDIR(st.st_mode)) return false;
  if (::renameat(dir, name, AT_FDCWD, to.c_str()) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return true;
}

// syncfs writes out the whole file system that holds `folder`, not just the files below it, so it
// may also wait for unrelated data.
std::expected<void, IoError> detail::flush_files_below(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(IoError::last_os_error());
  if (::syncfs(dir.get()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Goes by path and follows symbolic links, unlike File::size, which asks an open file.
std::expected<std::uint64_t, IoError> file_length(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return size;
}

bool flush_file_system(const std::filesystem::path& folder) {
  return flush_files_below(folder).has_value();
}

// Flushes the folder's own entries, which is what makes names created or renamed in it last
// through a crash. The contents of the files need their own flush.
std::expected<void, IoError> detail::flush_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(IoError::last_os_error());
  // Some file systems cannot flush a folder on its own: that is no failure.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> detail::flush_files_in(const std::filesystem::path& folder) {
  // A few files are flushed one by one, so that other files' unwritten data (a large archive
  // just downloaded) is not waited for; many files cost one call for the whole file system.
  constexpr std::size_t kOneByOne = 64;
  // The files are opened relative to this descriptor, so the flushes stay in this folder even if
  // its path is renamed after the listing.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(IoError::last_os_error());
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Reached when another entry follows the 64 already collected: 64 entries are flushed singly,
    // 65 lead to one syncfs. Subfolders and links count as entries too.
    if (names.size() == kOneByOne) return flush_files_below(folder);
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  for (const std::string& name : names) {
    // O_NONBLOCK keeps a FIFO among the entries from blocking the open. A read-only descriptor is
    // enough for fsync.
    Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
      // Only regular files hold data to flush.
      if (errno == ELOOP) continue;
      return std::unexpected(IoError::last_os_error());
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    // Entries of other types, such as subfolders, are opened but not flushed, and the listing does
    // not descend into them.
    if (S_ISREG(st.st_mode) && ::fsync(file.get()) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  return {};
}

std::expected<OutputFile, IoError> create_file(const std::filesystem::path& path) {
  // A bare name such as "out.bin" has no parent path, so the working folder serves as the root.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  // The parent folder is passed as the root, so it must already exist, and links on the way to it
  // are followed. Only the last name gets the strict treatment: a link there is replaced, and a
  // path ending in a slash has an empty name and fails with EINVAL.
  return create_file_below(folder, {&name, 1}, 0644);
}

}  // namespace velmora::platform
