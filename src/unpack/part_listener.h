#pragma once

// What a file that grows as a download arrives tells whoever reads it behind the download.

#include <cstdint>
#include <functional>

namespace velmora::logic {

/// Told of the partial file of a download as it grows; either member may be empty. `written`
/// with the file's length on disk (and the whole length when the answer declared it, else 0)
/// when the file is opened and each time received bytes are written out; `emptied` before the
/// file is emptied for a body that starts from its first byte. Called from the thread that does
/// the file's work (the blocking pool), one call at a time.
struct PartListener {
  std::function<void(std::uint64_t length, std::uint64_t whole)> written;
  std::function<void()> emptied;
};

}  // namespace velmora::logic
