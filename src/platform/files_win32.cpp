#include <algorithm>
#include <optional>
#include <vector>

#include "platform/file_changes.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "platform/win32.h"

namespace velmora::platform {

namespace {

using win32::Handle;

using win32::kShareAll;

// Opens an existing file for reading, sharing read, write and delete. A folder fails (CreateFileW
// opens folders only with FILE_FLAG_BACKUP_SEMANTICS), as does anything that is not a disk file.
std::expected<Handle, IoError> open_existing_for_reading(const std::filesystem::path& path) {
  Handle file(::CreateFileW(system_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(IoError::last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return std::unexpected(IoError::last_os_error());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(IoError::os(ERROR_ACCESS_DENIED));
  }
  return file;
}

}  // namespace

// Opens the file for real instead of looking at its attributes, so access rights and sharing
// conflicts count as well. The answer describes that moment only; a later open can still fail.
bool can_open_regular_file(const std::filesystem::path& path) {
  return open_existing_for_reading(path).has_value();
}

// Ownership moves in three stages: Handle, then C runtime descriptor, then stream. Each error path
// has to close only the current owner, because closing a later one also closes what it wraps.
std::expected<File, IoError> File::open_read(const std::filesystem::path& path,
                                             FinalLink /*link*/) {
  auto file = open_existing_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (::GetFileType(file->get()) != FILE_TYPE_DISK) return std::unexpected(not_a_regular_file());
  // _O_BINARY keeps the runtime from turning CR LF into LF and from taking Ctrl-Z as the end of
  // the file. If this call fails, `file` still owns the handle.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file->get()), _O_RDONLY | _O_BINARY);
  // The C runtime reports this failure through errno rather than the Win32 last error, so a fixed
  // code is returned.
  if (fd < 0) return std::unexpected(IoError::os(ERROR_TOO_MANY_OPEN_FILES));
  file->release();  // the descriptor owns the handle now
  std::FILE* stream = ::_fdopen(fd, "rb");
  // The handle has already been released, so closing the descriptor is what closes it here.
  if (stream == nullptr) {
    ::_close(fd);
    return std::unexpected(IoError::os(ERROR_NOT_ENOUGH_MEMORY));
  }
  return File(stream);
}

std::expected<std::uint64_t, IoError> File::size() const {
  // The handle is only borrowed from the stream and must not be closed here.
  const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream_)));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Fills the buffer in a loop and returns the number of bytes read. A count below the buffer size
// means the file ended, not that the read failed. With a 10-byte file, offset 6 and an 8-byte
// buffer, the first pass reads 4 bytes, the second starts at 10 and finds the end, and the result
// is 4. An empty buffer gives 0 without a read.
std::expected<std::size_t, IoError> File::read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buffer) const {
  const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream_)));
  std::size_t done = 0;
  while (done < buffer.size()) {
    // A read with an offset of its own: threads that share the handle do not disturb each other.
    const std::uint64_t at = offset + done;
    // The 64-bit offset is split over two 32-bit fields: 0x100000005 gives OffsetHigh 1 and Offset
    // 5.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    // ReadFile takes a 32-bit count. Without the 1 GiB cap, a remainder of exactly 4 GiB would be
    // cast to 0 and look like the end of the file.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    DWORD read = 0;
    if (!::ReadFile(file, buffer.data() + done, chunk, &read, &where)) {
      // With an OVERLAPPED offset, a synchronous read at or past the end fails with this code
      // instead of succeeding with zero bytes, so both cases end the loop.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(IoError::last_os_error());
    }
    if (read == 0) break;
    done += read;
  }
  return done;
}

namespace {

// OutputFile stores its handle as an integer, with -1, the value of INVALID_HANDLE_VALUE, meaning
// that it holds none.
HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// A failure to close is lost here. Callers that need to know call close() first, which leaves -1
// and so makes this a no-op.
OutputFile::~OutputFile() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

std::expected<void, IoError> OutputFile::write_all_here(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(IoError::last_os_error());
    }
    if (written == 0) return std::unexpected(IoError::os(ERROR_WRITE_FAULT));
    bytes = bytes.subspan(written);
  }
  return {};
}

// Copies nothing and reports 0 bytes, which is not an error; neither file is touched.
std::expected<std::uint64_t, IoError> OutputFile::copy_in_system(const File& /*source*/,
                                                                 std::uint64_t /*offset*/,
                                                                 std::uint64_t /*length*/) {
  return 0;
}

void OutputFile::start_writeback() {
  // The cache manager writes behind on its own.
}

std::expected<void, IoError> OutputFile::close_here() {
  std::intptr_t handle = std::exchange(handle_, -1);
  if (handle == -1) return {};
  if (!::CloseHandle(as_handle(handle))) return std::unexpected(IoError::last_os_error());
  return {};
}

namespace {

// Accepts a name only if it is a single path component. Separators would add levels, a colon could
// name a drive or an alternate data stream, and a NUL would cut the path short at c_str(). The
// explicit length 4 is needed because the set itself contains a NUL, where a plain literal would
// end.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

// Opens the folder at `path` itself (never a link's or junction's target) without letting others
// delete or rename it while the handle is held. Fails with ERROR_DIRECTORY for anything that is
// not a plain folder.
std::expected<Handle, IoError> hold_folder(const std::filesystem::path& path) {
  Handle folder(::CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder) return std::unexpected(IoError::last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.get(), &info)) {
    return std::unexpected(IoError::last_os_error());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(IoError::os(ERROR_DIRECTORY));
  }
  return folder;
}

// Walks from `root` through `components`, creating missing folders when `create` is set. Every
// folder on the way is held open (no delete or rename sharing) until the returned handles are
// released, so none can be swapped for a link meanwhile. The path of the last folder is stored in
// `last`, in the system's form (`system_path`).
std::expected<std::vector<Handle>, IoError> hold_folders_below(
    const std::filesystem::path& root, std::span<const std::string> components,
    std::filesystem::path& last, bool create = true) {
  std::vector<Handle> held;
  std::filesystem::path path = system_path(root);
  {
    // The root itself may be reached through links; only what lies below it is checked.
    Handle folder(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return std::unexpected(IoError::last_os_error());
    held.push_back(std::move(folder));
  }
  for (const std::string& name : components) {
    if (!plain_name(name)) return std::unexpected(IoError::os(ERROR_INVALID_NAME));
    path /= win32::widen(name);
    if (create && !::CreateDirectoryW(path.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(IoError::last_os_error());
    }
    auto folder = hold_folder(path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    held.push_back(std::move(*folder));
  }
  last = std::move(path);
  return held;
}

// The file named by the last of `components` below `root` (its path in the system's form), with
// the folders on the way held as `hold_folders_below` holds them while `held` lives.
struct FileBelow {
  std::vector<Handle> held;
  std::filesystem::path path;
};

// Splits off the last component as the file name and walks the rest: for "a", "b", "c.txt" the
// folders a and b are held and the path ends in c.txt. With a single component only the root is
// held. The file itself is neither opened nor looked at, so that is left to the caller.
std::expected<FileBelow, IoError> file_below(const std::filesystem::path& root,
                                             std::span<const std::string> components,
                                             bool create = true) {
  if (components.empty() || !plain_name(components.back())) {
    return std::unexpected(IoError::os(ERROR_INVALID_NAME));
  }
  std::filesystem::path folder;
  auto held = hold_folders_below(root, components.first(components.size() - 1), folder, create);
  if (!held) return std::unexpected(std::move(held.error()));
  return FileBelow{std::move(*held), folder / win32::widen(components.back())};
}

}  // namespace

std::expected<File, IoError> File::open_read_below(const std::filesystem::path& root,
                                                   std::span<const std::string> components) {
  // A read must not leave new folders behind, so a missing folder is an error here. `below` stays
  // in scope until open_read has returned.
  auto below = file_below(root, components, /*create=*/false);
  if (!below) return std::unexpected(std::move(below.error()));
  // The attributes of the name itself: a link or junction is not followed.
  const DWORD attributes = ::GetFileAttributesW(below->path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(IoError::last_os_error());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(not_a_regular_file());
  }
  return open_read(below->path);
}

// True when the open file has exactly one hard link; the mode plays no part. A failed query counts
// as false.
bool File::made_with_mode(std::uint32_t /*mode*/) const {
  const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream_)));
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1;
}

std::expected<void, IoError> detail::create_folder_below(const std::filesystem::path& root,
                                                         std::span<const std::string> components) {
  std::filesystem::path last;
  auto held = hold_folders_below(root, components, last);
  if (!held) return std::unexpected(std::move(held.error()));
  return {};
}

std::expected<bool, IoError> detail::remove_folder_below_once(
    const std::filesystem::path& root, std::span<const std::string> components) {
  std::vector<Handle> held;
  std::filesystem::path path = system_path(root);
  if (!components.empty()) {
    if (!plain_name(components.back())) return std::unexpected(IoError::os(ERROR_INVALID_NAME));
    std::filesystem::path folder;
    auto on_the_way =
        hold_folders_below(root, components.first(components.size() - 1), folder, false);
    if (!on_the_way) {
      switch (on_the_way.error().os_code().value_or(0)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
          return false;
        default:
          return std::unexpected(std::move(on_the_way.error()));
      }
    }
    held = std::move(*on_the_way);
    path = folder / win32::widen(components.back());
  }
  // The attributes of the name itself: a link or junction is neither followed nor removed.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return std::unexpected(IoError::os(static_cast<int>(error)));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  if (!::RemoveDirectoryW(path.c_str())) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return false;
    return std::unexpected(IoError::os(static_cast<int>(error)));
  }
  return true;
}

std::expected<OutputFile, IoError> detail::create_file_below(
    const std::filesystem::path& root, std::span<const std::string> components,
    std::uint32_t /*mode*/) {
  auto below = file_below(root, components);
  if (!below) return std::unexpected(std::move(below.error()));
  const std::filesystem::path& path = below->path;

  // Open the name itself, never a link's target; a link (or other reparse point) of that name is
  // removed and a new file created in its place.
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              attempt == 0 ? OPEN_ALWAYS : CREATE_NEW, kFlags, nullptr));
    if (!file) return std::unexpected(IoError::last_os_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
      return std::unexpected(IoError::last_os_error());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      file.reset();
      if (!::DeleteFileW(path.c_str())) return std::unexpected(IoError::last_os_error());
      continue;
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(not_a_regular_file());
    if (!::SetEndOfFile(file.get())) return std::unexpected(IoError::last_os_error());
    return OutputFile(reinterpret_cast<std::intptr_t>(file.release()));
  }
  return std::unexpected(IoError::os(ERROR_CANT_ACCESS_FILE));
}

std::expected<OutputFile, IoError> detail::create_new_file(const std::filesystem::path& path,
                                                           std::uint32_t /*mode*/) {
  Handle file(::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!file) return std::unexpected(IoError::last_os_error());
  return OutputFile(reinterpret_cast<std::intptr_t>(file.release()));
}

// Reports success without looking at the path, so success does not show that the file exists.
std::expected<void, IoError> set_file_mode(const std::filesystem::path& /*path*/,
                                           std::uint32_t /*mode*/) {
  return {};
}

std::expected<void, IoError> MovesBelow::move_in_once(const std::filesystem::path& from,
                                                      std::span<const std::string> components) {
  auto below = file_below(root_, components);
  if (!below) return std::unexpected(std::move(below.error()));
  const std::filesystem::path& path = below->path;
  const std::filesystem::path source = system_path(from);
  if (::MoveFileExW(source.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD error = ::GetLastError();
  // A read-only file of that name refuses the replacement: clear the attribute and retry, and
  // put it back when the move still fails.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return std::unexpected(IoError::os(error));
  }
  if (::MoveFileExW(source.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  IoError failure = IoError::last_os_error();
  ::SetFileAttributesW(path.c_str(), attributes);
  return std::unexpected(std::move(failure));
}

std::expected<OutputFile, IoError> detail::open_for_append(const std::filesystem::path& path) {
  // Append access alone: every write goes to the end of the file. The name itself is opened, never
  // a link's target. No security attributes: the handle is not inheritable.
  Handle file(::CreateFileW(
      system_path(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return std::unexpected(IoError::last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return std::unexpected(IoError::last_os_error());
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(not_a_regular_file());
  }
  return OutputFile(reinterpret_cast<std::intptr_t>(file.release()));
}

std::expected<bool, IoError> MovesBelow::move_out_once(std::span<const std::string> components,
                                                       const std::filesystem::path& to) {
  if (components.empty() || !plain_name(components.back())) {
    return std::unexpected(IoError::os(ERROR_INVALID_NAME));
  }
  std::filesystem::path folder;
  auto held = hold_folders_below(root_, components.first(components.size() - 1), folder, false);
  if (!held) {
    switch (held.error().os_code().value_or(0)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_DIRECTORY:
        return false;
      default:
        return std::unexpected(std::move(held.error()));
    }
  }
  const std::filesystem::path path = folder / win32::widen(components.back());
  // The attributes of the name itself: a link is not followed.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return std::unexpected(IoError::os(static_cast<int>(error)));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  if (!::MoveFileExW(path.c_str(), system_path(to).c_str(), 0)) {
    return std::unexpected(IoError::last_os_error());
  }
  return true;
}

std::expected<void, IoError> detail::flush_folder(const std::filesystem::path& /*folder*/) {
  return {};
}

namespace {

std::expected<void, IoError> flush_file(const std::filesystem::path& path) {
  Handle file(::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(IoError::last_os_error());
  if (!::FlushFileBuffers(file.get())) return std::unexpected(IoError::last_os_error());
  return {};
}

// Flushes the regular files in `folder` and, when `below`, in the folders below it (never
// through a link).
std::expected<void, IoError> flush_files(const std::filesystem::path& folder, bool below) {
  auto entries = list_folder(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderEntry& entry : *entries) {
    const std::filesystem::path path = folder / entry.name;
    std::expected<void, IoError> flushed;
    if (entry.type == std::filesystem::file_type::regular) {
      flushed = flush_file(path);
    } else if (below && entry.type == std::filesystem::file_type::directory) {
      flushed = flush_files(path, below);
    }
    if (!flushed) return flushed;
  }
  return {};
}

}  // namespace

std::expected<void, IoError> detail::flush_files_in(const std::filesystem::path& folder) {
  return flush_files(folder, /*below=*/false);
}

std::expected<void, IoError> detail::flush_files_below(const std::filesystem::path& folder) {
  return flush_files(folder, /*below=*/true);
}

std::expected<std::uint64_t, IoError> file_length(const std::filesystem::path& path) {
  auto file = open_existing_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file->get(), &size)) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

// False tells the caller that nothing was flushed; flush_files_in and flush_files_below do flush,
// file by file.
bool flush_file_system(const std::filesystem::path& /*folder*/) {
  return false;
}

std::expected<OutputFile, IoError> create_file(const std::filesystem::path& path) {
  // A bare "out.txt" has no parent, so the current folder serves as the root. The parent acts as
  // the root of create_file_below, so it must already exist and may be reached through links.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : L".";
  const std::string name = win32::narrow_lossy(path.filename().native());
  return create_file_below(folder, {&name, 1}, 0644);
}

// Only the path is stored and nothing is opened here; each move walks down from the root again.
MovesBelow::MovesBelow(std::filesystem::path root) : root_(std::move(root)) {}

MovesBelow::~MovesBelow() = default;

}  // namespace velmora::platform
