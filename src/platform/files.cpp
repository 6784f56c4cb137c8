// The parts of the file types that are the same on every system.

#include "platform/files.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::platform {

IoError not_a_regular_file() {
  return IoError::custom(ErrorKind::InvalidInput, "not a regular file");
}

// Closes the stream held so far before taking over the other one, which is left null so that its
// destructor closes nothing.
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

// The system copies what it can first; the loop then reads and writes the rest. With 2.5 MiB and
// nothing copied by the system, it moves 1, 1 and 0.5 MiB.
std::expected<void, IoError> OutputFile::copy_from(const File& source, std::uint64_t offset,
                                                   std::uint64_t length) {
  auto copied = copy_in_system(source, offset, length);
  if (!copied) return std::unexpected(std::move(copied.error()));
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t done = *copied; done < length;) {
    // Allocated on the first pass, so a copy the system finishes alone needs no buffer.
    if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
    auto count = source.read_at(offset + done, std::span(buffer.data(), want));
    if (!count) return std::unexpected(std::move(count.error()));
    // Without this check a source that ends early would keep the loop running forever.
    if (*count == 0)
      return std::unexpected(
          IoError::custom(ErrorKind::InvalidData, "the source is shorter than the bytes to copy"));
    if (auto written = write_all(std::span(buffer.data(), *count)); !written) return written;
    done += *count;
  }
  return {};
}

std::expected<void, IoError> write_file_replacing(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  std::filesystem::path temporary = path;
  // Appends to the name itself, so "a.json" becomes "a.json.tmp" in the same folder, where a
  // rename can replace it.
  temporary += ".tmp";
  auto written = [&]() -> std::expected<void, IoError> {
    auto file = create_file(temporary);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto all = file->write_all(bytes); !all) return all;
    // Closed before the replacement, so that a delayed write error still leaves the old file in
    // place.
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
