#pragma once

// Free space on a file system, checked before large writes and said plainly when short.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/io_error.h"

namespace velmora::logic {

/// `bytes` for people: "N bytes" below 1 KiB, otherwise rounded to one decimal in the largest of
/// KiB, MiB, GiB and TiB that it reaches ("4.6 GiB").
std::string format_size(std::uint64_t bytes);

/// Checks that the file system holding `folder` (or, when it does not exist yet, its nearest
/// existing ancestor) has room for `needed` more bytes. Fails with kind StorageFull and the text
/// "Not enough free space: NEEDED needed, FREE free" (each `format_size`); a file system whose free
/// space cannot be read counts as having room.
std::expected<void, platform::IoError> check_free_space(const std::filesystem::path& folder,
                                                        std::uint64_t needed);

}  // namespace velmora::logic
