#include "unpack/write_behind.h"

#include <utility>

namespace velmora::logic {

namespace {

// At most this many blocks are under way at once: enough to keep the writer busy while the
// workers produce the next ones, little enough to stay far below the memory budget.
constexpr std::size_t kMaxBlocks = 16;
// A large file is handed to the system's writeback in pieces of this size, so that the flush
// before the moves finds little left to write.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

}  // namespace

void WriteBehind::Failures::set(std::size_t entry, platform::IoError error) {
  std::lock_guard lock(mutex_);
  if (!failures_[entry]) failures_[entry] = std::move(error);
  any_ = true;
}

bool WriteBehind::Failures::any() const {
  std::lock_guard lock(mutex_);
  return any_;
}

std::optional<std::pair<std::size_t, platform::IoError>> WriteBehind::Failures::first() {
  std::lock_guard lock(mutex_);
  for (std::size_t entry = 0; entry < failures_.size(); ++entry) {
    if (failures_[entry]) return std::pair(entry, std::move(*failures_[entry]));
  }
  return std::nullopt;
}

WriteBehind::Output::Output(WriteBehind& writer, std::size_t entry, platform::OutputFile file)
    : writer_(writer),
      entry_(entry),
      file_(std::make_shared<platform::OutputFile>(std::move(file))) {}

WriteBehind::Output::~Output() {
  if (block_) writer_.give_back(std::move(block_));
}

std::span<std::uint8_t> WriteBehind::Output::space() {
  if (!block_) {
    block_ = writer_.take_block();
    used_ = 0;
  }
  return {block_.get() + used_, kBlockSize - used_};
}

void WriteBehind::Output::commit(std::size_t count) {
  used_ += count;
  if (used_ == kBlockSize) {
    writer_.hand_over({entry_, file_, std::move(block_), used_, handed_, false}, false);
    handed_ += used_;
    used_ = 0;
  }
}

void WriteBehind::Output::finish() {
  // A file that fits in one block is written by the worker itself: handing it over would cost
  // more than the write.
  const bool small = handed_ == 0;
  writer_.hand_over({entry_, std::move(file_), std::move(block_), used_, handed_, true}, small);
  handed_ += used_;
  used_ = 0;
}

FlushSteps::~FlushSteps() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  thread_.wait();
}

void FlushSteps::wrote(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  const std::uint64_t before = written_;
  written_ += bytes;
  if (before / step_ == written_ / step_ || stopped_) return;
  if (!thread_.valid()) {
    thread_ = core::start_in_background([this] { run(); });
  } else {
    changed_.notify_one();
  }
}

void FlushSteps::run() {
  std::uint64_t flushed = 0;
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    flushed = written_;
    lock.unlock();
    const bool flushing = platform::flush_file_system(folder_);
    lock.lock();
    if (!flushing) return;
    changed_.wait(lock, [&] { return stopped_ || written_ >= flushed + step_; });
  }
}

WriteBehind::WriteBehind(Failures& failures, std::size_t workers, bool threaded,
                         FlushSteps* flush_steps)
    : failures_(failures), threaded_(threaded), flush_steps_(flush_steps), jobs_(workers) {}

std::unique_ptr<std::uint8_t[]> WriteBehind::take_block() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!free_blocks_.empty()) {
      auto block = std::move(free_blocks_.back());
      free_blocks_.pop_back();
      return block;
    }
    if (blocks_made_ < kMaxBlocks) {
      ++blocks_made_;
      lock.unlock();
      return std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
    }
    block_free_.wait(lock);
  }
}

void WriteBehind::give_back(std::unique_ptr<std::uint8_t[]> block) {
  std::lock_guard lock(mutex_);
  free_blocks_.push_back(std::move(block));
  block_free_.notify_one();
}

void WriteBehind::hand_over(Job job, bool at_once) {
  if (at_once || !threaded_) {
    write(job);
    if (job.block) give_back(std::move(job.block));
    return;
  }
  jobs_.push(std::move(job));
}

void WriteBehind::worker_done() {
  jobs_.producer_done();
}

void WriteBehind::run() {
  if (!threaded_) return;
  while (std::optional<Job> job = jobs_.pop()) {
    write(*job);
    if (job->block) give_back(std::move(job->block));
  }
}

void WriteBehind::write(Job& job) {
  // After any failure the unpack fails as a whole: what is left is dropped, files are still closed.
  if (job.size > 0 && !failures_.any()) {
    if (auto written = job.file->write_all({job.block.get(), job.size}); !written) {
      failures_.set(job.entry, std::move(written.error()));
    }
    // Only the full blocks of large files count: a flush in the middle of many small files holds
    // up their creation for longer than it saves at the end.
    if (flush_steps_ != nullptr && job.size == kBlockSize) flush_steps_->wrote(job.size);
    if ((job.offset + job.size) / kWritebackStep != job.offset / kWritebackStep) {
      job.file->start_writeback();
    }
  }
  if (job.last) {
    auto closed = job.file->close();
    if (!closed) failures_.set(job.entry, std::move(closed.error()));
  }
}

}  // namespace velmora::logic
