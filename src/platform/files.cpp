// The parts of the file types that are the same on every system.

#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_changes.h"
#include "support/path_text.h"

namespace velmora::platform {

namespace fs = std::filesystem;

IoError not_a_regular_file() {
  return IoError::custom(ErrorKind::InvalidInput, "not a regular file");
}

namespace detail {

// Runs `attempt` at least once and again only while `held_elsewhere` names a holder, so `attempt`
// must be repeatable after a failure. On POSIX no holder is ever named and the first result
// stands. `files` starts with the path that a failure should name.
std::expected<void, IoError> while_in_use(
    Change change, std::span<const fs::path> files,
    const std::function<std::expected<void, IoError>()>& attempt) {
  // A virus scanner lets go within a second or so; a program that keeps a file open is not
  // waited for much longer than a player would wait for a message.
  constexpr auto kBound = std::chrono::seconds(10);
  constexpr auto kLongestPause = std::chrono::milliseconds(1000);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Doubling gives pauses of 25, 50, 100, 200, 400 and 800 ms, 1575 ms together, then 1000 ms
  // each. Leaving aside the time the attempts take, eight of those reach 9575 ms, and the last
  // pause is cut to the 425 ms left.
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(25);
  for (;;) {
    auto done = attempt();
    if (done) return done;
    // No holder means that waiting would not help, as with a full disk or a missing file, so the
    // error goes back at once.
    const std::optional<fs::path> held = held_elsewhere(done.error(), change, files);
    if (!held) {
      if (files.empty()) return done;
      return std::unexpected(std::move(done.error()).about(files.front()));
    }
    // Read once for both the check and the pause, so `deadline - now` is above zero when the
    // thread sleeps. The attempt after the last, shortened pause still counts: the deadline is
    // checked only once it has failed.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(in_use_by_another_program(*held));
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
  }
}

// Storing the path here is what lets later failures of `write_all`, `close` and `copy_from` name
// the file, as the system's own calls return an `OutputFile` without one.
std::expected<OutputFile, IoError> named_output(const fs::path& file,
                                                std::expected<OutputFile, IoError> made) {
  if (!made) return std::unexpected(std::move(made.error()).about(file));
  made->path_ = file;
  return made;
}

}  // namespace detail

namespace {

using detail::Change;

// `done`, its failure naming `file`.
template <class T>
std::expected<T, IoError> named(const fs::path& file, std::expected<T, IoError> done) {
  if (!done) return std::unexpected(std::move(done.error()).about(file));
  return done;
}

// The result serves for error messages and the search for a holder. The change itself is given
// `root` and the components apart, so that it can refuse links on the way, which a joined path
// would not show.
fs::path joined_below(const fs::path& root, std::span<const std::string> components) {
  fs::path path = root;
  for (const std::string& component : components) path /= support::path_from_utf8(component);
  return path;
}

// `detail::while_in_use` for an attempt that answers whether it did something.
template <class Attempt>
std::expected<bool, IoError> answer_while_in_use(Change change, std::span<const fs::path> files,
                                                 const Attempt& attempt) {
  // `while_in_use` passes on success or failure but no value, so the answer leaves the attempt
  // through this variable. It is read only after a success, which has set it.
  bool answer = false;
  auto done = detail::while_in_use(change, files, [&]() -> std::expected<void, IoError> {
    auto once = attempt();
    if (!once) return std::unexpected(std::move(once.error()));
    answer = *once;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return answer;
}

// Removes `path` and, for a folder, everything below it, going on past a failure; returns the
// first.
std::expected<void, IoError> remove_tree_once(const fs::path& path) {
  // Only the first failure is kept, and it alone decides in `while_in_use` whether the whole walk
  // is tried again. A repeated walk finds just what the earlier one left.
  std::optional<IoError> first;
  // False for a link or junction, which is then removed itself below, without touching what it
  // points to.
  if (detail::is_plain_folder(path)) {
    std::error_code ec;
    auto entries = list_folder(path);
    if (!entries) first = std::move(entries.error()).about(path);
    for (const FolderEntry& entry : entries ? *entries : std::vector<FolderEntry>()) {
      // The failure already names the deeper path, so it is kept unchanged.
      if (auto removed = remove_tree_once(path / entry.name); !removed && !first) {
        first = std::move(removed.error());
      }
    }
  }
  // Comes after the entries because a folder can only be removed empty. If an entry stayed, this
  // fails too, but `first` still holds the cause. A path that is already gone answers false, which
  // is no failure.
  auto removed = detail::remove_once(path, /*read_only_too=*/true);
  if (!removed && !first) first = std::move(removed.error()).about(path);
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace

std::expected<void, IoError> MovesBelow::move_in(const fs::path& from,
                                                 std::span<const std::string> components) {
  // The destination comes first: it is searched first for a holder and is the path named when the
  // move fails for another reason.
  const fs::path files[] = {joined_below(root_, components), from};
  return detail::while_in_use(Change::Rename, files,
                              [&] { return move_in_once(from, components); });
}

std::expected<bool, IoError> MovesBelow::move_out(std::span<const std::string> components,
                                                  const fs::path& to) {
  const fs::path files[] = {joined_below(root_, components), to};
  return answer_while_in_use(Change::Rename, files, [&] { return move_out_once(components, to); });
}

// The `MovesBelow` lives for this one move, so nothing of the walk from `root` is reused; for many
// files in a row, keep one object instead.
std::expected<void, IoError> move_file_below(const fs::path& from, const fs::path& root,
                                             std::span<const std::string> components) {
  return MovesBelow(root).move_in(from, components);
}

std::expected<bool, IoError> move_file_out_below(const fs::path& root,
                                                 std::span<const std::string> components,
                                                 const fs::path& to) {
  return MovesBelow(root).move_out(components, to);
}

std::expected<void, IoError> replace_file(const fs::path& from, const fs::path& to) {
  const fs::path files[] = {to, from};
  // Each further try repeats the flush as well as the rename.
  return detail::while_in_use(Change::Rename, files,
                              [&] { return detail::replace_once(from, to); });
}

std::expected<void, IoError> rename_file(const fs::path& from, const fs::path& to) {
  const fs::path files[] = {to, from};
  return detail::while_in_use(Change::Rename, files, [&] { return detail::rename_once(from, to); });
}

std::expected<bool, IoError> remove_path(const fs::path& path) {
  // A read-only file is not forced here: on Windows its removal fails with access denied, which is
  // not waited for either. `remove_tree` does clear the attribute.
  return answer_while_in_use(Change::Remove, {&path, 1},
                             [&] { return detail::remove_once(path, /*read_only_too=*/false); });
}

// A folder that is not empty fails at once, since that error is no sharing or lock violation.
std::expected<bool, IoError> remove_folder_below(const fs::path& root,
                                                 std::span<const std::string> components) {
  const fs::path path = joined_below(root, components);
  return answer_while_in_use(Change::Remove, {&path, 1}, [&] {
    return named(path, detail::remove_folder_below_once(root, components));
  });
}

std::expected<void, IoError> remove_tree(const fs::path& path) {
  // The bound of about 10 s covers the whole tree, not each file in it.
  return detail::while_in_use(Change::Remove, {&path, 1}, [&] { return remove_tree_once(path); });
}

std::expected<void, IoError> create_folder_below(const fs::path& root,
                                                 std::span<const std::string> components) {
  return named(joined_below(root, components), detail::create_folder_below(root, components));
}

std::expected<OutputFile, IoError> create_file_below(const fs::path& root,
                                                     std::span<const std::string> components,
                                                     std::uint32_t mode) {
  return detail::named_output(joined_below(root, components),
                              detail::create_file_below(root, components, mode));
}

std::expected<OutputFile, IoError> create_new_file(const fs::path& path, std::uint32_t mode) {
  return detail::named_output(path, detail::create_new_file(path, mode));
}

std::expected<OutputFile, IoError> open_for_append(const fs::path& path) {
  return detail::named_output(path, detail::open_for_append(path));
}

std::expected<std::vector<FolderEntry>, IoError> list_folder(const fs::path& folder) {
  // The `detail::` matters in this and the similar wrappers: without it the function would call
  // itself without end.
  return named(folder, detail::list_folder(folder));
}

std::expected<void, IoError> create_folders(const fs::path& path) {
  return named(path, detail::create_folders(path));
}

std::expected<void, IoError> flush_files_in(const fs::path& folder) {
  return named(folder, detail::flush_files_in(folder));
}

std::expected<void, IoError> flush_folder(const fs::path& folder) {
  return named(folder, detail::flush_folder(folder));
}

std::expected<void, IoError> flush_files_below(const fs::path& folder) {
  return named(folder, detail::flush_files_below(folder));
}

std::expected<void, IoError> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  return named(path_, write_all_here(bytes));
}

std::expected<void, IoError> OutputFile::close() {
  return named(path_, close_here());
}

File& File::operator=(File&& other) noexcept {
  // Without this check, assigning a file to itself would close the stream and then keep the closed
  // pointer.
  if (this != &other) {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = std::exchange(other.stream_, nullptr);
  }
  return *this;
}

File::~File() {
  // The stream is null after a move or `release`, and `fclose` must not be given null.
  if (stream_ != nullptr) std::fclose(stream_);
}

std::expected<std::string, IoError> read_file(const fs::path& path, std::size_t limit,
                                              FinalLink link) {
  auto file = File::open_read(path, link);
  if (!file) return std::unexpected(std::move(file.error()));
  // One byte past the limit tells a longer file from one of exactly `limit` bytes.
  const std::size_t wanted = limit == kWholeFile ? limit : limit + 1;
  // `kWholeFile` is the largest `size_t`, so adding one to it would wrap to 0 and read nothing;
  // that is why it is used as it stands. With a limit of 100000, 100001 bytes are wanted, read in
  // steps of 65536 and 34465.
  constexpr std::size_t kStep = std::size_t{64} << 10;
  std::string text;
  while (text.size() < wanted) {
    const std::size_t done = text.size();
    const std::size_t step = std::min(kStep, wanted - done);
    text.resize(done + step);
    auto count =
        file->read_at(done, std::span(reinterpret_cast<std::uint8_t*>(text.data() + done), step));
    if (!count) return std::unexpected(std::move(count.error()));
    // Cuts off the part of the step that the read did not fill, so the text never ends in padding
    // zeros.
    text.resize(done + *count);
    // A short count means the end of the file. A file of exactly 65536 bytes read without limit
    // takes a second read, which returns 0.
    if (*count < step) break;
  }
  return text;
}

std::expected<void, IoError> OutputFile::copy_from(const File& source, std::uint64_t offset,
                                                   std::uint64_t length) {
  // The system may copy all, some or none of the bytes; the loop goes on from there. If it copies
  // 1 MiB of 3 MiB, `done` starts at 1 MiB and the buffer carries the other two. If it copies
  // everything, no buffer is allocated.
  auto copied = named(path_, copy_in_system(source, offset, length));
  if (!copied) return std::unexpected(std::move(copied.error()));
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t done = *copied; done < length;) {
    if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
    auto count = source.read_at(offset + done, std::span(buffer.data(), want));
    if (!count) return std::unexpected(std::move(count.error()));
    // Without this check a source that ends early would keep the loop running forever. What was
    // copied up to then stays in the output.
    if (*count == 0)
      return std::unexpected(
          IoError::custom(ErrorKind::InvalidData, "the source is shorter than the bytes to copy"));
    // Writes `*count` bytes, not `want`, as a read may return fewer.
    if (auto written = write_all(std::span(buffer.data(), *count)); !written) return written;
    done += *count;
  }
  return {};
}

std::expected<void, IoError> write_file_replacing(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  std::filesystem::path temporary = path;
  // `+=` extends the name itself, so "a.json" becomes "a.json.tmp" in the same folder, and the
  // rename stays on one volume.
  temporary += ".tmp";
  // The steps run inside a lambda so that each early return reaches the one cleanup below.
  auto written = [&]() -> std::expected<void, IoError> {
    auto file = create_file(temporary);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto all = file->write_all(bytes); !all) return all;
    // Closing first brings out a delayed write error while the old file is still in place.
    if (auto closed = file->close(); !closed) return closed;
    return replace_file(temporary, path);
  }();
  // The result of the cleanup is dropped so that the caller gets the failure that caused it.
  if (!written) {
    (void)remove_path(temporary);
    // The temporary file stands for the file it replaces.
    return std::unexpected(std::move(written.error()).standing_for(path));
  }
  return written;
}

}  // namespace velmora::platform
