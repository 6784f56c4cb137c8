#pragma once

// Reading, creating and replacing files, and creating folders without leaving a root.
//
// Files in use. Every call here that renames, replaces or removes files (`move_file_below`,
// `move_file_out_below`, `MovesBelow`, `replace_file`, `rename_file`, `write_file_replacing`,
// `remove_path`, `remove_folder_below`, `remove_tree`) tries again while the change is kept from
// being made by another program that has a file open (Windows: a sharing or lock violation, or
// access denied on a rename or replacement of a file that is open elsewhere; a virus scanner holds
// a file it has just seen written, a running game its packs), with a pause that grows from 25 ms to
// 1 s, for about 10 s in all; past that it fails with `in_use_by_another_program` naming that file.
// A removal refused with access denied (a program that is running from that file) is not waited
// for. On POSIX nothing that is open keeps these changes from being made: each is tried once.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/io_error.h"

namespace velmora::platform {

/// Opens `path` for reading as an existing regular file (sharing read, write and delete on
/// Windows) and closes it again, never blocking and never following a final symbolic link
/// (POSIX). False for a missing file, a link, a folder, a FIFO, a device, or any failure to open.
bool can_open_regular_file(const std::filesystem::path& path);

// The calls below look at, list and make folders at paths of any length: on Windows they take
// the system's form of each path (`system_path`), where the standard library's listing and status
// calls on MinGW stop at 260 characters (MAX_PATH).

/// What stands at `path` itself, never following a link (or junction) at its end: a regular file,
/// a folder, a link (`file_type::symlink`; Windows: any reparse point) or another kind (POSIX);
/// `file_type::not_found` when nothing stands there, `file_type::none` when that cannot be told.
std::filesystem::file_status link_status(const std::filesystem::path& path);

/// One name in a folder, as `list_folder` gives it.
struct FolderEntry {
  std::filesystem::path name;  // the name alone, without the folder
  /// What stands there itself, as `link_status` tells it.
  std::filesystem::file_type type = std::filesystem::file_type::none;
};

/// The names in the folder `folder`, without "." and "..", in no set order. Returns the
/// operating-system error (a missing folder: ENOENT / ERROR_PATH_NOT_FOUND).
std::expected<std::vector<FolderEntry>, IoError> list_folder(const std::filesystem::path& folder);

/// Creates the folder `path` and every missing folder above it; an existing folder, or a link to
/// one, is no error. Returns the operating-system error.
std::expected<void, IoError> create_folders(const std::filesystem::path& path);

/// The length in bytes of the file at `path`, following links. Returns the operating-system error.
std::expected<std::uint64_t, IoError> file_length(const std::filesystem::path& path);

/// Whether opening a file by its path follows a symbolic link at the end of that path.
enum class FinalLink { NotFollowed, Followed };

/// The error for something that exists where a regular file is expected but is none (a FIFO, a
/// device, a socket): "not a regular file", kind InvalidInput.
IoError not_a_regular_file();

/// A file opened for reading through a C stream; closed when the owner is destroyed.
class File {
 public:
  /// Opens `path` for reading: an existing regular file only. A folder of that name fails with
  /// the operating-system error for a folder, a FIFO or device with `not_a_regular_file()`; the
  /// open never blocks. On POSIX a symbolic link at the end of `path` fails (ELOOP) unless `link`
  /// is Followed. Returns the operating-system error otherwise.
  static std::expected<File, IoError> open_read(const std::filesystem::path& path,
                                                FinalLink link = FinalLink::NotFollowed);

  /// Opens the existing regular file `root` / `components`... for reading, following no symbolic
  /// link (or junction) on the way or at the end: a component that is one, or is missing, or a
  /// last component that is not a regular file fails with the operating-system error (or
  /// `not_a_regular_file()`), without blocking.
  static std::expected<File, IoError> open_read_below(const std::filesystem::path& root,
                                                      std::span<const std::string> components);

  File(File&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  /// The open stream; null after `release`.
  std::FILE* stream() const { return stream_; }
  /// Gives up ownership: the caller closes the returned stream.
  std::FILE* release() { return std::exchange(stream_, nullptr); }

  /// The file's length in bytes. Returns the operating-system error.
  std::expected<std::uint64_t, IoError> size() const;
  /// Reads up to `buffer.size()` bytes at `offset`; several threads may read the one file so at
  /// once. The stream's own position is left undefined (Windows moves it). Returns the number of
  /// bytes read (fewer only at the end of the file, 0 past it) or the operating-system error.
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) const;
  /// Whether this file looks as `create_file_below` would leave a new file of `mode`: no other
  /// hard link to it, and (POSIX) the permission bits that `mode` gives.
  bool made_with_mode(std::uint32_t mode) const;

 private:
  explicit File(std::FILE* stream) : stream_(stream) {}
  std::FILE* stream_ = nullptr;
};

/// No limit for `read_file`: the whole file, however long.
inline constexpr std::size_t kWholeFile = static_cast<std::size_t>(-1);

/// Reads the regular file at `path` (opened as `File::open_read` does, with `link`) from its
/// first byte: the whole file when it holds at most `limit` bytes, otherwise its first `limit + 1`
/// bytes, so that the caller sees it is longer without the rest being read. Returns the
/// operating-system error of the open or of a read.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t limit,
                                              FinalLink link = FinalLink::NotFollowed);

class OutputFile;

namespace detail {
// Inside the platform layer only (files.cpp and each system's file calls): the calls of the same
// names below, as each system makes them, whose failures name no file yet; and `made`, its
// failure naming `file`, or the file that names `file` in the failures of its writes.
std::expected<OutputFile, IoError> create_file_below(const std::filesystem::path& root,
                                                     std::span<const std::string> components,
                                                     std::uint32_t mode);
std::expected<OutputFile, IoError> create_new_file(const std::filesystem::path& path,
                                                   std::uint32_t mode);
std::expected<OutputFile, IoError> open_for_append(const std::filesystem::path& path);
std::expected<OutputFile, IoError> named_output(const std::filesystem::path& file,
                                                std::expected<OutputFile, IoError> made);
}  // namespace detail

/// A file being written; closed (errors ignored) when destroyed unless `close` was called.
class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  /// Writes all of `bytes`, retrying short writes. Returns the operating-system error (a full
  /// disk: ENOSPC / ERROR_DISK_FULL).
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  /// Closes the file and reports a failure to do so (a delayed write error).
  std::expected<void, IoError> close();
  /// Asks the system to start writing what was written so far to the disk, without waiting for
  /// it (Linux: sync_file_range; elsewhere nothing), so that a later flush has less to wait for.
  void start_writeback();
  /// Writes `length` bytes of `source` from `offset` on, as `write_all` would (Linux: copied by
  /// the kernel, copy_file_range, without passing through this process). A source shorter than
  /// that fails with InvalidData. Returns the operating-system error.
  std::expected<void, IoError> copy_from(const File& source, std::uint64_t offset,
                                         std::uint64_t length);

 private:
  friend std::expected<OutputFile, IoError> detail::open_for_append(const std::filesystem::path&);
  friend std::expected<OutputFile, IoError> detail::create_new_file(const std::filesystem::path&,
                                                                    std::uint32_t);
  friend std::expected<OutputFile, IoError> detail::create_file_below(const std::filesystem::path&,
                                                                      std::span<const std::string>,
                                                                      std::uint32_t);
  friend std::expected<OutputFile, IoError> detail::named_output(
      const std::filesystem::path&, std::expected<OutputFile, IoError>);
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  // The single attempts behind `write_all` and `close`, whose failures name no file yet.
  std::expected<void, IoError> write_all_here(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> close_here();
  // Copies what the system can copy by itself of `copy_from`'s bytes; returns how many it copied
  // (0 where it copies nothing itself).
  std::expected<std::uint64_t, IoError> copy_in_system(const File& source, std::uint64_t offset,
                                                       std::uint64_t length);
  std::intptr_t handle_ = -1;   // file descriptor / HANDLE
  std::filesystem::path path_;  // as the caller named it, for the failures of writes
};

/// Creates the file at `path` for writing, or truncates it to length 0 if it exists, as
/// `create_file_below` does for the last component of a path below its folder (mode 0644).
std::expected<OutputFile, IoError> create_file(const std::filesystem::path& path);

/// Opens the file at `path` for appending, creating it when missing (POSIX: mode 0666 less the
/// umask). Every write lands at the end of the file as one piece, also when other processes append
/// to it at the same time (O_APPEND / FILE_APPEND_DATA, sharing read, write and delete). Never
/// inherited by started programs. A symbolic link at `path` is never followed: it fails (POSIX:
/// ELOOP; Windows: `not_a_regular_file()`), as does anything else that is not a regular file
/// (`not_a_regular_file()`; a folder: the operating-system error), without blocking. Returns the
/// operating-system error.
std::expected<OutputFile, IoError> open_for_append(const std::filesystem::path& path);

/// Creates the folder `root` / `components`... and every missing folder on the way (new folders:
/// 0755 on POSIX). `root` must exist. Every component must be a plain name (no separator, not
/// "." or ".."); a component that exists as a symbolic link (or junction), a file, or anything
/// but a folder is not followed and fails with the operating-system error, so nothing is ever
/// created outside `root`.
std::expected<void, IoError> create_folder_below(const std::filesystem::path& root,
                                                 std::span<const std::string> components);

/// Creates the folders of all but the last component as `create_folder_below` does, then creates
/// the file named by the last component for writing, or truncates it if it exists. An existing
/// symbolic link (or other reparse point) of that name is replaced by the new file; its target is
/// not touched. A FIFO, device or folder of that name fails (`not_a_regular_file()`, or the
/// operating-system error for a folder) without blocking. `mode` gives the file's POSIX permission
/// bits: the rwx bits of user, group and others, less the process's umask, always with the
/// owner's read and write bits; set on new and existing files alike; ignored on Windows. Returns
/// the operating-system error.
std::expected<OutputFile, IoError> create_file_below(const std::filesystem::path& root,
                                                     std::span<const std::string> components,
                                                     std::uint32_t mode);

/// Creates the new file `path` for writing in a folder that exists; nothing of that name may
/// exist (a link neither: the operating-system error EEXIST / ERROR_FILE_EXISTS). One system call
/// where `create_file_below` needs several: for the many files of a folder that the caller made
/// and owns. `mode` as for `create_file_below`. Returns the operating-system error.
std::expected<OutputFile, IoError> create_new_file(const std::filesystem::path& path,
                                                   std::uint32_t mode);

/// Gives the file `path`, which the caller made and owns, the permission bits that
/// `create_new_file` gives a new file of `mode`; nothing on Windows. Returns the operating-system
/// error.
std::expected<void, IoError> set_file_mode(const std::filesystem::path& path, std::uint32_t mode);

/// Moves the file `from` to `root` / `components`..., creating the folders on the way as
/// `create_folder_below` does, and replacing whole whatever file or link of that name exists there
/// (a read-only file too, or one that is being run; another hard link to the old file keeps the
/// old data). `from` must lie on the volume of the destination folder. A folder of that name
/// fails with the operating-system error. Returns the operating-system error; on failure `from` is
/// left in place.
std::expected<void, IoError> move_file_below(const std::filesystem::path& from,
                                             const std::filesystem::path& root,
                                             std::span<const std::string> components);

/// Moves whatever non-folder stands at `root` / `components`... (a file, a link itself, a FIFO) to
/// the path `to`, following no link and creating no folder on the way. True when it was moved;
/// false when there is nothing to move there: a missing name, a folder of that name, or a
/// component on the way that is missing, a link or no folder. `to` must lie on the same volume and
/// must not exist. Returns the operating-system error of a failed move; the file then stays.
std::expected<bool, IoError> move_file_out_below(const std::filesystem::path& root,
                                                 std::span<const std::string> components,
                                                 const std::filesystem::path& to);

/// Moves files into and out of the folders below `root` as `move_file_below` and
/// `move_file_out_below` do, keeping the folder it last walked to open (POSIX), so that files of
/// one folder in a row cost no walk from `root` each. Only for a tree that no one else changes
/// meanwhile.
class MovesBelow {
 public:
  explicit MovesBelow(std::filesystem::path root);
  MovesBelow(const MovesBelow&) = delete;
  MovesBelow& operator=(const MovesBelow&) = delete;
  ~MovesBelow();
  /// `move_file_below(from, root, components)`.
  std::expected<void, IoError> move_in(const std::filesystem::path& from,
                                       std::span<const std::string> components);
  /// `move_file_out_below(root, components, to)`.
  std::expected<bool, IoError> move_out(std::span<const std::string> components,
                                        const std::filesystem::path& to);

 private:
  // One attempt of each, without waiting for a file in use.
  std::expected<void, IoError> move_in_once(const std::filesystem::path& from,
                                            std::span<const std::string> components);
  std::expected<bool, IoError> move_out_once(std::span<const std::string> components,
                                             const std::filesystem::path& to);

  std::filesystem::path root_;
  std::vector<std::string> folders_;  // the components of the open folder
  std::intptr_t folder_ = -1;         // its descriptor (POSIX)
};

/// Makes the data of every file directly in `folder` durable: flushed to the disk, so that a
/// power cut after this returns cannot leave them empty (POSIX: fsync of each file, or syncfs of
/// the folder's file system when it holds more than 64; Windows: FlushFileBuffers of each file).
/// Returns the first operating-system error.
std::expected<void, IoError> flush_files_in(const std::filesystem::path& folder);

/// Makes the entries of `folder` (the names of what it holds, created, renamed or removed)
/// durable where the system allows it (POSIX: fsync of the folder; Windows: nothing, as NTFS
/// journals its folders). Returns the operating-system error.
std::expected<void, IoError> flush_folder(const std::filesystem::path& folder);

/// Makes the data of every file in `folder` and the folders below it durable, as
/// `flush_files_in` does (POSIX: syncfs of the folder's file system; Windows: FlushFileBuffers of
/// each file). Returns the first operating-system error.
std::expected<void, IoError> flush_files_below(const std::filesystem::path& folder);

/// The bytes that this user may still write to the file system that holds the existing folder
/// `folder` (POSIX: what `std::filesystem::space` calls available; Windows: GetDiskFreeSpaceExW,
/// the user's quota included). Returns the operating-system error.
std::expected<std::uint64_t, IoError> available_space(const std::filesystem::path& folder);

/// Asks the file system that holds `folder` to make everything written to it so far durable, where
/// one call does that for all files (POSIX: syncfs); false where it cannot (Windows, where that
/// would mean opening every file).
bool flush_file_system(const std::filesystem::path& folder);

/// Replaces the file `to` with the file `from` in one step: `from`'s data is first flushed to the
/// disk, then `from` is renamed to `to`, replacing an existing file whole (POSIX: fsync and
/// rename; Windows: FlushFileBuffers and MoveFileExW with MOVEFILE_REPLACE_EXISTING and
/// MOVEFILE_WRITE_THROUGH). Both must lie in one folder or at least on one volume. Returns the
/// operating-system error; on failure `to` is left as it was and `from` is not removed.
std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

/// Renames the file `from` to `to`, replacing an existing file whole, without waiting for any data
/// to reach the disk (POSIX: rename; Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING). For a
/// file whose content is checked again before it is used. A folder is renamed too, to a name that
/// does not exist. Returns the operating-system error; on failure `to` is left as it was.
std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

/// Writes `bytes` as the whole content of the file at `path`, which holds either its old content
/// or the new one whatever happens: the bytes go to `path` + ".tmp" (created as `create_file`
/// does), which then replaces `path` as `replace_file` does. Returns the operating-system error;
/// on failure `path` is left as it was and the temporary file is removed.
std::expected<void, IoError> write_file_replacing(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);

/// Removes the file, link (itself, never its target) or empty folder at `path`. True when it was
/// removed, false when nothing stood there. Returns the operating-system error (a folder that is
/// not empty: ENOTEMPTY / ERROR_DIR_NOT_EMPTY).
std::expected<bool, IoError> remove_path(const std::filesystem::path& path);

/// Removes the empty folder `root` / `components`... itself (`root` when there are no components),
/// following no link on the way: true when it was removed; false when no such folder stands
/// there: a missing name, a link, junction or file of that name, or a component on the way that
/// is missing, a link or no folder. Every component must be a plain name, as for
/// `create_folder_below`. Returns the operating-system error (a folder that is not empty:
/// ENOTEMPTY / ERROR_DIR_NOT_EMPTY).
std::expected<bool, IoError> remove_folder_below(const std::filesystem::path& root,
                                                 std::span<const std::string> components);

/// Removes what stands at `path` and, for a folder, everything below it: links themselves (no link
/// or junction is followed), read-only files too (Windows). Goes on past what cannot be removed
/// and returns the first error; nothing at `path` is no failure.
std::expected<void, IoError> remove_tree(const std::filesystem::path& path);

}  // namespace velmora::platform
