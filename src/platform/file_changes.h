#pragma once

// Inside the platform layer only: the single attempts behind the renames, replacements and
// removals of files.h, one implementation per system, and what tells a failed attempt that a file
// in use kept from being made. files.cpp makes every public call of them wait while that is so.
// Also the calls that create, list and flush, one implementation per system, which files.cpp
// makes name the file or folder in their failures.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/io_error.h"

namespace velmora::platform::detail {

/// What a change does to the files it names; decides which failures mean a file in use.
enum class Change { Rename, Remove };

/// The file that another program holds so that `error` kept `change` from being made: one of
/// `files` (or a file or folder below one that is a folder) found open elsewhere, else, for a
/// sharing or lock violation, the first of `files`. None for any other failure (always on POSIX).
std::optional<std::filesystem::path> held_elsewhere(const IoError& error, Change change,
                                                    std::span<const std::filesystem::path> files);

/// Runs `attempt` again while its failure is one of a file in use (`held_elsewhere`), pausing
/// between attempts, for about 10 s in all; then returns `in_use_by_another_program` for that
/// file. Any other result is returned as it is.
std::expected<void, IoError> while_in_use(
    Change change, std::span<const std::filesystem::path> files,
    const std::function<std::expected<void, IoError>()>& attempt);

/// One attempt of `replace_file`.
std::expected<void, IoError> replace_once(const std::filesystem::path& from,
                                          const std::filesystem::path& to);
/// One attempt of `rename_file`.
std::expected<void, IoError> rename_once(const std::filesystem::path& from,
                                         const std::filesystem::path& to);
/// One attempt of `remove_path`; with `read_only_too` a read-only file is made writable first
/// (Windows), and made read-only again when it still cannot be removed.
std::expected<bool, IoError> remove_once(const std::filesystem::path& path, bool read_only_too);
/// One attempt of `remove_folder_below`.
std::expected<bool, IoError> remove_folder_below_once(const std::filesystem::path& root,
                                                      std::span<const std::string> components);
/// Whether `path` itself is a folder: not a link or junction to one, not missing.
bool is_plain_folder(const std::filesystem::path& path);

/// The calls of files.h of the same names, as this system makes them; their failures name no
/// file yet (those that make an `OutputFile` are declared in files.h).
std::expected<void, IoError> create_folder_below(const std::filesystem::path& root,
                                                 std::span<const std::string> components);
std::expected<std::vector<FolderEntry>, IoError> list_folder(const std::filesystem::path& folder);
std::expected<void, IoError> create_folders(const std::filesystem::path& path);
std::expected<void, IoError> flush_files_in(const std::filesystem::path& folder);
std::expected<void, IoError> flush_folder(const std::filesystem::path& folder);
std::expected<void, IoError> flush_files_below(const std::filesystem::path& folder);

}  // namespace velmora::platform::detail
