#pragma once

// Writing unpacked files behind the workers that produce their bytes: a worker fills blocks and
// hands them over; a writer writes them to their files in the order they were handed over, so
// that the inflating thread never waits for a system call.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/executor.h"
#include "core/work_queue.h"
#include "platform/files.h"
#include "platform/io_error.h"

namespace velmora::logic {

/// Asks the file system that holds a folder to make what was written durable
/// (`platform::flush_file_system`) after every `step` bytes written, on a background job that
/// starts with the first step, so that the flush that makes the files durable at the end finds
/// little left to do: the disk works while the files are still being made. Stops when destroyed,
/// and for good where the file system cannot be flushed in one call.
class FlushSteps {
 public:
  static constexpr std::uint64_t kStep = std::uint64_t{64} << 20;

  explicit FlushSteps(std::filesystem::path folder, std::uint64_t step = kStep)
      : folder_(std::move(folder)), step_(step) {}
  FlushSteps(const FlushSteps&) = delete;
  FlushSteps& operator=(const FlushSteps&) = delete;
  ~FlushSteps();
  /// `bytes` more were written. Thread-safe.
  void wrote(std::uint64_t bytes);

 private:
  void run();

  std::filesystem::path folder_;
  std::uint64_t step_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  bool stopped_ = false;
  core::Job<void> thread_;
};

class WriteBehind {
 public:
  /// Records the failures of entries by their position: the first failure of each is kept.
  class Failures {
   public:
    explicit Failures(std::size_t entries) : failures_(entries) {}
    /// Records `error` for `entry` unless it already has a failure.
    void set(std::size_t entry, platform::IoError error);
    /// A failure was recorded.
    bool any() const;
    /// The earliest entry that failed and its failure, if any. Call when no one records any more.
    std::optional<std::pair<std::size_t, platform::IoError>> first();

   private:
    mutable std::mutex mutex_;
    std::vector<std::optional<platform::IoError>> failures_;
    bool any_ = false;
  };

  /// The bytes of one file on their way: filled by `space` and `commit`, written by the writer.
  class Output {
   public:
    Output(WriteBehind& writer, std::size_t entry, platform::OutputFile file);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();
    /// Free room in the current block (at least one byte), taking a block when there is none.
    std::span<std::uint8_t> space();
    /// `count` bytes of `space()` were filled; a full block is handed to the writer.
    void commit(std::size_t count);
    /// Hands over the rest and the close of the file; nothing may be added afterwards.
    void finish();

   private:
    WriteBehind& writer_;
    std::size_t entry_;
    std::shared_ptr<platform::OutputFile> file_;
    std::unique_ptr<std::uint8_t[]> block_;
    std::size_t used_ = 0;
    // Bytes handed over so far.
    std::uint64_t handed_ = 0;
  };

  /// `workers` is the number of workers that hand over blocks; the writer ends once every one of
  /// them has called `worker_done` and everything handed over is written. Without `threaded`,
  /// blocks are written at once by the worker that hands them over and `run` does nothing.
  /// Each write of a full block is told to `flush_steps`, when given.
  WriteBehind(Failures& failures, std::size_t workers, bool threaded,
              FlushSteps* flush_steps = nullptr);

  /// The writer: writes what is handed over until the workers are done. Run on its own thread.
  void run();
  /// Called by each worker when it hands over nothing more.
  void worker_done();

  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

 private:
  struct Job {
    std::size_t entry = 0;
    std::shared_ptr<platform::OutputFile> file;
    std::unique_ptr<std::uint8_t[]> block;
    std::size_t size = 0;
    // Where the block lies in its file.
    std::uint64_t offset = 0;
    bool last = false;
  };
  std::unique_ptr<std::uint8_t[]> take_block();
  void give_back(std::unique_ptr<std::uint8_t[]> block);
  // Hands `job` to the writer; with `at_once`, or without a writer thread, writes it right here.
  void hand_over(Job job, bool at_once);
  // Thread-safe: touches nothing but the job and the failures.
  void write(Job& job);

  Failures& failures_;
  bool threaded_;
  FlushSteps* flush_steps_;
  // Produced by the workers.
  core::WorkQueue<Job> jobs_;
  std::mutex mutex_;  // of the blocks
  std::condition_variable block_free_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_blocks_;
  std::size_t blocks_made_ = 0;
};

}  // namespace velmora::logic
