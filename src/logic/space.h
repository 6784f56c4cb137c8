#pragma once

// Free space on the file system that is about to receive a package or its files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/io_error.h"

namespace velmora::logic {

/// `bytes` for a person: "N bytes" below 1 KiB, else one decimal in the largest of KiB, MiB, GiB
/// and TiB that it reaches ("4.6 GiB").
std::string format_size(std::uint64_t bytes);

/// Whether the file system of `folder` (or of its nearest existing ancestor) has room for
/// `needed` more bytes. Fails with a "StorageFull" error such as "Not enough free space: 4.6 GiB
/// needed, 1.2 GiB free". When the free space cannot be told, there is taken to be room.
std::expected<void, platform::IoError> check_free_space(const std::filesystem::path& folder,
                                                        std::uint64_t needed);

}  // namespace velmora::logic
