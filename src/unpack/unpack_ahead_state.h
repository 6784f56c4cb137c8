#pragma once

// Inside the unpack while downloading only: what the download's thread (through `watch()`), the
// owner of an `UnpackAhead` and its background run share (unpack_ahead.cpp and
// unpack_ahead_run.cpp).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "unpack/unpack_ahead.h"
#include "unpack/write_behind.h"

namespace velmora::logic {

struct UnpackAhead::State {
  State(std::filesystem::path part, std::filesystem::path target, std::uint64_t unverified_limit)
      : part(std::move(part)),
        target(std::move(target)),
        unverified_limit(unverified_limit),
        flush_steps(this->target.parent_path()) {}

  std::filesystem::path part;
  std::filesystem::path target;
  // The most that the work writes in all.
  std::uint64_t unverified_limit;
  // The download and the unpacked files are flushed as the download goes on.
  FlushSteps flush_steps;

  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t written = 0;  // bytes of the partial file on disk
  std::uint64_t whole = 0;    // its declared length, or 0
  bool told = false;          // `written` was told at least once
  bool done = false;          // nothing more will be written
  bool stopped = false;       // the work must end at once
  bool spoiled = false;       // nothing read may be used

  std::optional<UnpackedAhead> result;

  // Waits until the partial file holds more than `at` bytes; how many it holds then, or none
  // when no more will come (or the work must end).
  std::optional<std::uint64_t> wait_beyond(std::uint64_t at) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopped || spoiled || (told && written > at) || done; });
    if (stopped || spoiled || !told || written <= at) return std::nullopt;
    return written;
  }

  // The bytes of the declared length still to be written; 0 when none was declared.
  std::uint64_t left_to_download() {
    std::lock_guard lock(mutex);
    return whole > written ? whole - written : 0;
  }

  // Takes what the work left, so that it goes (with its staging folder) where its taker wants,
  // not whenever the last holder of the state lets go.
  std::optional<UnpackedAhead> take_result() {
    std::lock_guard lock(mutex);
    return std::exchange(result, std::nullopt);
  }

  void run();
};

}  // namespace velmora::logic
