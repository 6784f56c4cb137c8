// The parts of the file types that are the same on every system.

#include <cstdio>
#include <utility>

#include "platform/platform.h"

namespace velmora::platform {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = std::exchange(other.stream_, nullptr);
  }
  return *this;
}

File::~File() {
  if (stream_ != nullptr) std::fclose(stream_);
}

}  // namespace velmora::platform
