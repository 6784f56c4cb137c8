// The unpack while downloading, as its background job runs it: the reader of local headers
// behind the download, the workers that inflate the entries into the staging folder and their
// writer (`UnpackAhead::State::run`).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/work_queue.h"
#include "place/space.h"
#include "platform/files.h"
#include "support/path_text.h"
#include "unpack/entry_stream.h"
#include "unpack/unpack_ahead_state.h"
#include "unpack/write_behind.h"
#include "zip/zip_layout.h"

namespace velmora::logic {

namespace {

constexpr std::size_t kReadSize = std::size_t{256} << 10;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;
// The file system must keep room for the rest of the download and this much besides; its free
// space is looked at again after this many bytes or entries.
constexpr std::uint64_t kSpareRoom = std::uint64_t{64} << 20;
constexpr std::uint64_t kRoomCheckBytes = std::uint64_t{16} << 20;
constexpr std::size_t kRoomCheckEntries = 1024;

// Adds `more` to `sum`; false when the result does not fit.
bool add(std::uint64_t& sum, std::uint64_t more) {
  if (more > UINT64_MAX - sum) return false;
  sum += more;
  return true;
}

// A name that every reading of an archive's names gives the same way.
bool plain_ascii(const std::string& name) {
  return std::ranges::all_of(name, [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Reads the growing partial file for one run of the work.
class Reader {
 public:
  Reader(UnpackAhead::State& state, platform::File file) : state_(state), file_(std::move(file)) {}

  // Reads exactly `into.size()` bytes at `at`, waiting for them; false when they never come.
  bool read_when_arrived(std::uint64_t at, std::span<std::uint8_t> into) {
    while (!into.empty()) {
      const std::optional<std::uint64_t> held = state_.wait_beyond(at);
      if (!held) return false;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *held - at));
      auto got = file_.read_at(at, into.first(want));
      if (!got || *got == 0) return false;
      at += *got;
      into = into.subspan(*got);
    }
    return true;
  }

  // Reads what has arrived of [at, end), at most `into.size()` bytes, waiting for the first;
  // the count, 0 when nothing more will come.
  std::size_t read_some(std::uint64_t at, std::uint64_t end, std::span<std::uint8_t> into) {
    if (at >= end) return 0;
    const std::optional<std::uint64_t> held = state_.wait_beyond(at);
    if (!held) return 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), std::min(*held, end) - at));
    auto got = file_.read_at(at, into.first(want));
    return got ? *got : 0;
  }

 private:
  UnpackAhead::State& state_;
  platform::File file_;
};

// What an entry's data turned out to be once copied: its sizes and CRC-32.
struct Measured {
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// Where the reader of local headers waits for an entry behind a data descriptor, whose end only
// its inflate finds: what the data was, none when it could not be unpacked.
using MeasuredPromise = std::promise<std::optional<Measured>>;

// One entry to unpack, handed from the reader of local headers to the workers.
struct AheadJob {
  AheadEntry* entry;
  zip::LocalHeader header;
  std::uint64_t data;
  // For an entry behind a data descriptor: the most it may unpack to, and where its measure goes.
  std::uint64_t limit = 0;
  std::shared_ptr<MeasuredPromise> measured;
};

// Copies or inflates the data of `job` into `out`. With its sizes in the header it must end
// exactly where the header says, with its size and CRC-32 (and never much beyond that size);
// behind a data descriptor (Deflate only) it ends where its Deflate stream does, within the
// job's limit. What the data was, or none.
std::optional<Measured> copy_data(Reader& reader, const AheadJob& job, WriteBehind::Output& out,
                                  std::vector<std::uint8_t>& in,
                                  std::unique_ptr<inflate_state>& inflater) {
  const zip::LocalHeader& header = job.header;
  const bool sized = !job.measured;
  const bool stored = header.method == kStored;
  if (stored && (!sized || header.compressed != header.uncompressed)) return std::nullopt;
  const std::uint64_t end = sized ? job.data + header.compressed : UINT64_MAX;
  std::uint64_t at = job.data;
  const auto read = [&](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
    const std::size_t got = reader.read_some(at, end, into);
    at += got;
    return got;
  };
  const auto streamed =
      copy_stream(stored, read, out, in, inflater, sized ? header.uncompressed : job.limit);
  if (!streamed) return std::nullopt;
  const Measured measured{at - streamed->input_left - job.data, streamed->size, streamed->crc};
  if (sized && (streamed->input_left != 0 || at != end || measured.size != header.uncompressed ||
                measured.crc != header.crc)) {
    return std::nullopt;
  }
  return measured;
}

}  // namespace

namespace {

// One run of the work: this thread reads the local headers as they arrive; workers unpack the
// entries, one each at a time, so that small entries go on beside a large one.
class AheadRun {
 public:
  AheadRun(UnpackAhead::State& state, Reader& reader, Staging& staging, std::size_t workers,
           bool threaded)
      : state_(state),
        reader_(reader),
        staging_(staging),
        folder_(staging.folder()),
        tree_(staging.tree()),
        writer_(failures_, workers, threaded) {
    // Into the tree as the files will stand when the target does not exist yet; the unpack
    // after the download decides whether that tree is put in place whole.
    into_tree_ =
        platform::link_status(state.target).type() == std::filesystem::file_type::not_found;
    if (into_tree_) {
      const std::string name = support::path_to_utf8(staging.tree().filename());
      into_tree_ = platform::create_folder_below(folder_, {&name, 1}).has_value();
    }
  }

  WriteBehind& writer() { return writer_; }
  bool failed() const { return failed_ || failures_.any(); }
  std::deque<AheadEntry>& entries() { return entries_; }

  // Reads local headers until the central directory, a header it does not take, the end of the
  // download or a failure; each entry it takes goes to the workers. Then closes their queue.
  void read_headers() {
    std::uint64_t offset = 0;
    for (std::size_t sequence = 0; !failed(); ++sequence) {
      const std::optional<std::uint64_t> next = read_header(offset, sequence);
      if (!next) break;
      offset = *next;
    }
    jobs_.close();
  }

  // A worker: unpacks the entries handed out until there are none.
  void work() {
    std::vector<std::uint8_t> in(kReadSize);
    std::unique_ptr<inflate_state> inflater;
    while (std::optional<AheadJob> job = jobs_.pop()) {
      std::optional<Measured> measured;
      if (!failed()) measured = unpack(*job, in, inflater);
      // Its bytes are written or with the writer (whose blocks the spare covers), or the work
      // ends: no longer promised.
      if (!job->measured) in_flight_ -= job->header.uncompressed;
      if (job->measured) job->measured->set_value(measured);
    }
    writer_.worker_done();
  }

 private:
  // The local header at `offset`: the offset of the next one, or none where the reading ends.
  std::optional<std::uint64_t> read_header(std::uint64_t offset, std::size_t sequence) {
    std::vector<std::uint8_t> fixed(zip::kLocalFixed);
    if (!reader_.read_when_arrived(offset, fixed)) return std::nullopt;
    const std::optional<std::uint64_t> header_size = zip::local_header_size(fixed);
    if (!header_size) return std::nullopt;  // the central directory, or not an archive
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*header_size));
    if (!reader_.read_when_arrived(offset, bytes)) return std::nullopt;
    std::optional<zip::LocalHeader> header = zip::read_local_header(bytes);
    if (!header || (header->flags & zip::kEncryptedFlag) != 0) return std::nullopt;
    const std::uint64_t data = offset + *header_size;
    std::optional<EntryPath> path = entry_path(header->name);
    const bool wanted = (header->method == kStored || header->method == kDeflate) &&
                        plain_ascii(header->name) && path && !path->folder;
    if ((header->flags & zip::kDataDescriptorFlag) != 0) {
      // Only a Deflate stream tells where it ends; the next header lies behind the descriptor.
      if (!wanted || header->method != kDeflate) return std::nullopt;
      return read_described(offset, data, sequence, std::move(*header), std::move(*path));
    }
    if (header->compressed > UINT64_MAX - data) return std::nullopt;
    const std::uint64_t next = data + header->compressed;
    if (!wanted) return next;
    // Beyond what may be written before the package is verified: the rest waits for it.
    if (header->uncompressed > state_.unverified_limit - committed_) return std::nullopt;
    committed_ += header->uncompressed;
    if (!room_for(header->uncompressed)) {
      failed_ = true;
      return std::nullopt;
    }
    in_flight_ += header->uncompressed;
    AheadEntry& entry = entries_.emplace_back(
        AheadEntry{offset, header->name, header->method, header->compressed, header->uncompressed,
                   header->crc, std::move(*path), false, Staging::file_name(sequence)});
    jobs_.push({&entry, std::move(*header), data, 0, nullptr});
    return next;
  }

  // The entry at `offset` whose CRC-32 and sizes follow its data: handed to a worker like any
  // other, and waited for, as only its inflate finds where its data ends; then its descriptor
  // must give what the inflate found. The offset of the next header, or none.
  std::optional<std::uint64_t> read_described(std::uint64_t offset, std::uint64_t data,
                                              std::size_t sequence, zip::LocalHeader header,
                                              EntryPath path) {
    const std::uint64_t allowed = state_.unverified_limit - committed_;
    if (allowed == 0) return std::nullopt;
    std::optional<std::uint64_t> limit = room_left();
    if (!limit) {
      failed_ = true;
      return std::nullopt;
    }
    limit = std::min(*limit, allowed);
    AheadEntry& entry =
        entries_.emplace_back(AheadEntry{offset, header.name, header.method, 0, 0, 0,
                                         std::move(path), false, Staging::file_name(sequence)});
    auto promise = std::make_shared<MeasuredPromise>();
    std::future<std::optional<Measured>> measured = promise->get_future();
    jobs_.push({&entry, std::move(header), data, *limit, std::move(promise)});
    const std::optional<Measured> found = measured.get();
    // What it wrote is on the disk now: the free space is looked at again before the next entry.
    since_room_check_ = kRoomCheckBytes;
    if (!found || found->compressed > UINT64_MAX - data) return std::nullopt;
    committed_ += found->size;
    const std::uint64_t end = data + found->compressed;
    std::vector<std::uint8_t> descriptor(zip::kLargestDescriptor);
    if (!reader_.read_when_arrived(end, descriptor)) return std::nullopt;
    const std::optional<std::size_t> size =
        zip::data_descriptor_size(descriptor, found->crc, found->compressed, found->size);
    if (!size) {
      // The archive says otherwise than its data: nothing of it is to be trusted.
      failed_ = true;
      return std::nullopt;
    }
    return end + *size;
  }

  // What an entry of unknown size may unpack to: the file system's free space less the rest of
  // the download, every entry queued or being unpacked and the spare; none when that cannot be
  // told or nothing is left.
  std::optional<std::uint64_t> room_left() {
    const std::optional<std::uint64_t> needed = room_needed(0);
    if (!needed) return std::nullopt;
    const auto available = platform::available_space(folder_);
    if (!available || *available <= *needed) return std::nullopt;
    return *available - *needed;
  }

  // The room that the rest of the download, every entry queued or being unpacked, one more of
  // `size` bytes and the spare take; none when the sum does not fit in a number (more than any
  // disk holds).
  std::optional<std::uint64_t> room_needed(std::uint64_t size) const {
    std::uint64_t needed = size;
    if (!add(needed, in_flight_.load()) || !add(needed, state_.left_to_download()) ||
        !add(needed, kSpareRoom)) {
      return std::nullopt;
    }
    return needed;
  }

  // Whether there is room for `room_needed(size)`. The file system is asked again after a step
  // of bytes or entries.
  bool room_for(std::uint64_t size) {
    const std::optional<std::uint64_t> needed = room_needed(size);
    if (!needed) return false;
    // Below the step before this entry, and this entry leaves the spare: no overflow.
    since_room_check_ += size;
    if (since_room_check_ >= kRoomCheckBytes || ++entries_since_check_ >= kRoomCheckEntries) {
      if (!check_free_space(folder_, *needed)) return false;
      since_room_check_ = 0;
      entries_since_check_ = 0;
    }
    return true;
  }

  // Unpacks one entry into its file: in the tree when it can go there, else under its name.
  // What its data was, or none (and the work fails).
  std::optional<Measured> unpack(AheadJob& job, std::vector<std::uint8_t>& in,
                                 std::unique_ptr<inflate_state>& inflater) {
    AheadEntry& entry = *job.entry;
    std::optional<platform::OutputFile> output;
    if (into_tree_) {
      const std::span<const std::string> components = entry.path.components;
      if (tree_.make(components.first(components.size() - 1))) {
        if (auto created = platform::create_new_file(path_below(staging_.tree(), components),
                                                     kDefaultFileMode)) {
          output.emplace(std::move(*created));
          entry.in_tree = true;
        }
      }
    }
    if (!output) {
      auto created = platform::create_new_file(folder_ / entry.staged, kDefaultFileMode);
      if (!created) {
        failed_ = true;
        return std::nullopt;
      }
      output.emplace(std::move(*created));
    }
    WriteBehind::Output out(writer_, 0, std::move(*output));
    const std::optional<Measured> measured = copy_data(reader_, job, out, in, inflater);
    out.finish();
    if (!measured) {
      failed_ = true;
      return std::nullopt;
    }
    entry.compressed = measured->compressed;
    entry.size = measured->size;
    entry.crc = measured->crc;
    return measured;
  }

  UnpackAhead::State& state_;
  Reader& reader_;
  Staging& staging_;
  const std::filesystem::path folder_;
  bool into_tree_ = false;
  TreeFolders tree_;
  WriteBehind::Failures failures_{1};
  WriteBehind writer_;
  std::deque<AheadEntry> entries_;  // stays where it is as it grows
  core::WorkQueue<AheadJob> jobs_;
  std::atomic<bool> failed_{false};
  // The declared sizes of the entries queued or being unpacked.
  std::atomic<std::uint64_t> in_flight_{0};
  std::uint64_t since_room_check_ = kRoomCheckBytes;
  std::size_t entries_since_check_ = kRoomCheckEntries;
  // What the entries handed out so far may write, by their declared or measured sizes (the reader
  // of headers alone): never beyond `State::unverified_limit`.
  std::uint64_t committed_ = 0;
};

}  // namespace

void UnpackAhead::State::run() {
  // Nothing is read before the partial file has been opened for this download.
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return told || done || stopped || spoiled; });
    if (!told || stopped || spoiled) return;
  }
  auto file = platform::File::open_read(part, platform::FinalLink::NotFollowed);
  auto staging = Staging::create(target);
  if (!file || !staging) {
    std::lock_guard lock(mutex);
    spoiled = true;
    return;
  }
  Reader reader(*this, std::move(*file));
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t worker_count = std::min<std::size_t>(cores, 2);
  AheadRun ahead(*this, reader, *staging, worker_count, cores > 1);
  std::vector<core::Job<void>> threads;
  for (std::size_t i = 0; i < worker_count; ++i) {
    threads.push_back(core::start_in_background([&ahead] { ahead.work(); }));
  }
  if (cores > 1) {
    threads.push_back(core::start_in_background([&ahead] { ahead.writer().run(); }));
  }
  ahead.read_headers();
  for (const core::Job<void>& thread : threads) thread.wait();

  std::lock_guard lock(mutex);
  if (ahead.failed() || stopped || spoiled) {
    spoiled = true;
    return;  // the staging folder goes with everything in it
  }
  std::deque<AheadEntry>& entries = ahead.entries();
  for (AheadEntry& entry : entries) {
    if (entry.in_tree) entry.staged.clear();
  }
  result.emplace(UnpackedAhead{std::move(*staging),
                               std::vector<AheadEntry>(std::make_move_iterator(entries.begin()),
                                                       std::make_move_iterator(entries.end())),
                               false});
}

}  // namespace velmora::logic
