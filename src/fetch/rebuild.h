#pragma once

// The delta's rebuild of a package into its partial file, in the order of the package's bytes,
// from runs copied from the old archive and runs fetched from the server (logic/fetch/delta.h).

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fetch/delta_plan.h"
#include "fetch/part_file.h"
#include "fetch/verify.h"
#include "platform/files.h"
#include "transport/range.h"
#include "zip/zip_layout.h"

namespace velmora::logic::delta_plan {

// The end of the package on the server, from its central directory on: kept whole, since the
// rebuilt package ends with it.
struct Ending {
  Bytes bytes;
  std::uint64_t offset = 0;  // of `bytes` in the package
  zip::Directory directory;
  std::vector<zip::Entry> entries;

  std::span<const std::uint8_t> from_directory() const { return from(directory.offset); }
  // The bytes held from `at` (not before `offset`) on.
  std::span<const std::uint8_t> from(std::uint64_t at) const {
    return std::span<const std::uint8_t>(bytes).subspan(static_cast<std::size_t>(at - offset));
  }
};

// The rebuild of the package into the partial file, in the order of its bytes: each piece goes
// through the check (when there is one) and is reported.
struct Rebuild {
  PartFile& part;
  PackageCheck* check;
  const http::ProgressFn& progress;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  std::uint64_t copied = 0;
  std::string refusal;  // why the part file or the check stopped the rebuild
  // The runs to rebuild, when planned already (pieces copied too); else planned from the copies.
  const std::vector<Run>* planned = nullptr;

  // The next bytes of the package, through the check into the partial file, on a thread that
  // may block (the copies from the old archive).
  bool put(std::span<const std::uint8_t> bytes);
  // As `put`, on the task: what the partial file holds is written out on the blocking pool.
  asio::awaitable<bool> put_from_task(std::span<const std::uint8_t> bytes);
  // One piece through the check into the partial file's memory.
  bool take(std::span<const std::uint8_t> piece);
  // What the partial file holds, written out. Blocks.
  bool put_out();
  // Without a check the copied bytes need not pass through this process.
  Outcome<void> copy_unseen(const platform::File& old, const Run& run);
  // The whole package: the runs in order, the fetched ones several at once ahead of the rebuild.
  asio::awaitable<Outcome<void>> run(http::RangeReader& remote, const platform::File& old,
                                     const std::vector<Candidate>& copies, const Ending& ending,
                                     std::uint64_t merge_gap);
};

// With a check, the rebuilt package must verify; without, the directory as written must be the
// one fetched.
asio::awaitable<Outcome<void>> verify_rebuilt(PartFile& part, PackageCheck* check,
                                              const Ending& ending, std::uint64_t size);

}  // namespace velmora::logic::delta_plan
