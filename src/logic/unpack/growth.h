#pragma once

// What a file being written tells a reader that follows behind the writer.

#include <cstdint>
#include <functional>

namespace velmora::logic {

/// Told of a file as it grows: `written` with the length of the file on disk (and the whole
/// length when it is known, else 0) when it is opened and each time bytes are written out;
/// `emptied` before the file is emptied to be written again from its first byte.
struct GrowthWatch {
  std::function<void(std::uint64_t length, std::uint64_t whole)> written;
  std::function<void()> emptied;
};

}  // namespace velmora::logic
