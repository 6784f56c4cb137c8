// The parts of the file types that are the same on every system.

#include "platform/files.h"

#include <cstdio>
#include <system_error>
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

std::expected<void, IoError> write_file_replacing(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  auto written = [&]() -> std::expected<void, IoError> {
    auto file = create_file(temporary);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto all = file->write_all(bytes); !all) return all;
    if (auto closed = file->close(); !closed) return closed;
    return replace_file(temporary, path);
  }();
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  return written;
}

}  // namespace velmora::platform
