#include <SDL2/SDL.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/display.h"
#include "platform/platform.h"

extern char** environ;

namespace velmora::platform {

std::optional<std::filesystem::path> roaming_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::vector<std::string> process_arguments() {
  // Each argument stands NUL-terminated, an empty one included.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // missing or broken stream: skipped
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void write_stdout(std::string_view text) {
  std::fflush(stdout);
  write_all(STDOUT_FILENO, text);
}

void write_stderr(std::string_view text) {
  std::fflush(stderr);
  write_all(STDERR_FILENO, text);
}

bool can_open_regular_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

std::expected<void, IoError> spawn_detached(const std::filesystem::path& program,
                                            std::span<const std::string> arguments) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies(arguments.begin(), arguments.end());
  for (auto& a : copies) {
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(IoError::custom("InvalidInput", "nul byte found in provided data"));
    }
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return std::unexpected(IoError::os(rc));
  // A new session: the child does not die with our terminal or process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(IoError::os(rc));
  // glibc reports a failed exec through posix_spawn's result, so the child is running now. It is
  // never waited for; SIGCHLD's default disposition leaves at most a zombie until we exit.
  return {};
}

std::expected<File, IoError> File::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    IoError error = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::os(EISDIR));
  }
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    IoError error = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return File(stream);
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<void, IoError> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) return std::unexpected(IoError::os(EIO));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, IoError> OutputFile::close() {
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<OutputFile, IoError> create_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return OutputFile(fd);
}

namespace {

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Walks from `root` through `components`, creating missing folders and following no symbolic
// link. Returns the descriptor of the last folder.
std::expected<int, IoError> open_folder_below(const std::filesystem::path& root,
                                              std::span<const std::string> components) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(IoError::last_os_error());
  for (const std::string& name : components) {
    if (!plain_name(name)) return std::unexpected(IoError::os(EINVAL));
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last_os_error());
    }
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(IoError::last_os_error());
    dir.reset(next);
  }
  return dir.release();
}

}  // namespace

std::expected<void, IoError> create_folder_below(const std::filesystem::path& root,
                                                 std::span<const std::string> components) {
  auto dir = open_folder_below(root, components);
  if (!dir) return std::unexpected(std::move(dir.error()));
  ::close(*dir);
  return {};
}

std::expected<OutputFile, IoError> create_file_below(const std::filesystem::path& root,
                                                     std::span<const std::string> components,
                                                     std::uint32_t mode) {
  if (components.empty() || !plain_name(components.back())) {
    return std::unexpected(IoError::os(EINVAL));
  }
  auto opened = open_folder_below(root, components.first(components.size() - 1));
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd dir(*opened);
  const char* name = components.back().c_str();
  // O_NONBLOCK: a FIFO of that name must not hang the caller.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir.get(), name, kFlags, 0644);
  if (fd < 0 && errno == ELOOP) {
    // A symbolic link of that name: replace the link itself, never write through it.
    struct stat st {};
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (::unlinkat(dir.get(), name, 0) != 0) return std::unexpected(IoError::last_os_error());
      fd = ::openat(dir.get(), name, kFlags | O_EXCL, 0644);
    } else {
      errno = ELOOP;
    }
  }
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  OutputFile file(fd);
  if (::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return file;
}

std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  {
    Fd file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(IoError::last_os_error());
    if (::fsync(file.get()) != 0) return std::unexpected(IoError::last_os_error());
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  // Make the new name itself durable; the replacement has happened whatever this reports.
  const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<void, IoError> show_error_dialog(std::string_view caption, std::string_view message) {
  // SDL keeps data per thread (its error text); a thread that SDL did not start must free it.
  struct ThreadData {
    ~ThreadData() { SDL_TLSCleanup(); }
  } thread_data;
  const std::string caption_text(caption);
  const std::string message_text(message);
  auto to_stderr = [&] { write_stderr(message_text + "\n"); };
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!display_configured()) {
    to_stderr();
    return {};
  }
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption_text.c_str(), message_text.c_str(),
                               nullptr) == 0) {
    return {};
  }
  std::string failure = SDL_GetError();
  // The box could not be shown. When no video driver for the named displays can start either,
  // there is no usable display: the same as no display at all. (SDL's own fallbacks, such as its
  // off-screen driver, do not count.) A running window means a display exists.
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
    bool display_usable = false;
    for (auto [variable, driver] : {std::pair{x11, "x11"}, std::pair{wayland, "wayland"}}) {
      if (display_usable || variable == nullptr || variable[0] == '\0') continue;
      if (SDL_VideoInit(driver) == 0) {
        display_usable = true;
        SDL_VideoQuit();
      }
    }
    if (!display_usable) {
      to_stderr();
      return {};
    }
  }
  return std::unexpected(IoError::custom("Other", failure));
}

}  // namespace velmora::platform
