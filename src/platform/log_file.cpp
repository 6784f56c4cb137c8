#include "platform/log_file.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/file_changes.h"
#include "platform/files.h"
#include "support/log.h"

namespace velmora::platform {

bool start_log_file(const std::filesystem::path& path, const std::filesystem::path& previous,
                    LogRotation rotation) {
  if (rotation == LogRotation::RotatePastLimit) {
    // Tried once: a log is not worth a wait for a copy that another program holds open.
    if (file_length(path).value_or(0) > kLogRotationSize)
      (void)detail::replace_once(path, previous);
  }
  auto opened = open_for_append(path);
  if (!opened) return false;
  auto file = std::make_shared<OutputFile>(std::move(*opened));
  support::log::open([file](std::string_view text) {
    (void)file->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  });
  return true;
}

}  // namespace velmora::platform
