// The parts of the file types that are the same on every system.

#include "platform/files.h"

#include <cstdio>
#include <utility>

namespace velmora::platform {

IoError not_a_regular_file() {
  return IoError::custom(ErrorKind::InvalidInput, "not a regular file");
}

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
