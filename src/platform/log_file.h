#pragma once

// The run's log file: where support::log writes what the program prints.

#include <cstdint>
#include <filesystem>

namespace velmora::platform {

/// A log file larger than this is set aside before a run appends to it.
inline constexpr std::uintmax_t kLogRotationSize = std::uintmax_t{1} << 20;

/// Whether opening the log may set the old one aside: only one process at a time may do so.
enum class LogRotation { Keep, RotatePastLimit };

/// Opens the file at `path` for appending (`open_for_append`) and starts support::log on it, so
/// that the text written so far and everything after goes there. With RotatePastLimit a file
/// larger than `kLogRotationSize` is first renamed to `previous`, replacing it. A log that cannot
/// be opened, set aside or written is skipped without a word: the program behaves the same with or
/// without it. Returns whether the log was opened.
bool start_log_file(const std::filesystem::path& path, const std::filesystem::path& previous,
                    LogRotation rotation);

}  // namespace velmora::platform
