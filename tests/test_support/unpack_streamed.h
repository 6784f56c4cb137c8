#pragma once

// Unpacks an archive as a remote installation does: written piece by piece to a file as a
// download writes it, its entries unpacked ahead as they arrive, then the whole archive unpacked
// with what was unpacked ahead.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "fetch/part_file.h"
#include "unpack/unpack_ahead.h"
#include "unpack/unzip.h"

namespace velmora::test_support {

/// What `unpack_streamed` did: the unpack's result, whether it took what was unpacked ahead and
/// how many entries that was.
struct StreamedUnpack {
  std::expected<void, platform::IoError> result;
  bool taken = false;
  std::size_t ahead = 0;
};

/// Writes `bytes` to `file` in pieces, telling an `UnpackAhead` into `target` after each as a
/// download does, then unpacks `file` into `target` with what it unpacked; `before_finish` runs
/// with the watch once everything is written; `moves` are told of the moves into `target`;
/// the unpack ahead writes at most `unverified_limit` bytes.
inline StreamedUnpack unpack_streamed(
    const std::vector<std::uint8_t>& bytes, const std::filesystem::path& file,
    const std::filesystem::path& target,
    const std::function<void(const logic::PartListener&)>& before_finish = {},
    const logic::MoveObservers& moves = {}, std::uint64_t unverified_limit = UINT64_MAX) {
  std::optional<logic::UnpackedAhead> early = [&] {
    logic::UnpackAhead ahead(file, target, unverified_limit);
    const logic::PartListener watch = ahead.listener();
    watch.emptied();
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      watch.written(0, bytes.size());
      constexpr std::size_t kPiece = 64 << 10;
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t piece = std::min(kPiece, bytes.size() - at);
        out.write(reinterpret_cast<const char*>(bytes.data() + at),
                  static_cast<std::streamsize>(piece));
        out.flush();
        at += piece;
        watch.written(at, bytes.size());
      }
    }
    if (before_finish) before_finish(watch);
    return ahead.finish();
  }();
  auto opened = platform::File::open_read(file);
  if (!opened) return {std::unexpected(opened.error()), false, 0};
  auto result = logic::unzip(std::move(*opened), target,
                             {.held = {},
                              .flush_later = nullptr,
                              .ahead = early ? &*early : nullptr,
                              .moves = moves,
                              .with = {}});
  return {std::move(result), early && early->taken, early ? early->entries.size() : 0};
}

}  // namespace velmora::test_support
