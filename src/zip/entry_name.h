#pragma once

// Entry names: which names of a package may be written below the client folder, and the path
// each one becomes. Every step that writes or moves an entry's file takes its path from here.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::logic {

/// Where an entry lands below the target folder.
struct EntryPath {
  /// The name's components, with `/` and `\` both as separators; empty and "." components
  /// dropped.
  std::vector<std::string> components;
  /// The name ends with a separator: a folder entry.
  bool folder = false;
  bool operator==(const EntryPath&) const = default;
};

/// The file systems whose rules an entry name must meet: those of every platform, or Windows'
/// as well.
enum class NameRules { Portable, Windows };

/// The rules of the platform this program runs on.
#ifdef _WIN32
inline constexpr NameRules kHostNameRules = NameRules::Windows;
#else
inline constexpr NameRules kHostNameRules = NameRules::Portable;
#endif

/// Why `component` (one part of a name, without separators) cannot be written as it stands,
/// or none when it can. Everywhere: empty, `.`, `..`, a `:` (a drive letter, a device or an
/// alternate stream on Windows) or a NUL byte. With the Windows rules also a trailing dot or
/// space, bytes that are not valid UTF-8 (converted lossily, two names could become one), a
/// reserved device name (`CON`, `PRN`, `AUX`, `NUL`, `CONIN$`, `CONOUT$`, `COM0`-`COM9`,
/// `LPT0`-`LPT9`, `COM¹`-`COM³`, `LPT¹`-`LPT³`, in any case, with or without an extension, spaces
/// before it included), the form of an 8.3 short name (`GAMEDA~1`, `PROGR~12.EXE`: NTFS may
/// resolve it to another entry's long name), one of `<>"|?*` or a control character.
std::optional<std::string> component_fault(std::string_view component,
                                           NameRules rules = kHostNameRules);

/// Splits an entry name into its path below the target folder, or says why it may not be
/// written: an absolute name (leading `/` or `\`, which covers UNC and device prefixes), a `..`
/// component, a component that `component_fault` refuses, or a file name with no component at
/// all. Empty and "." components are dropped.
std::expected<EntryPath, std::string> check_entry_name(std::string_view name,
                                                       NameRules rules = kHostNameRules);

/// `check_entry_name` without the reason.
std::optional<EntryPath> entry_path(std::string_view name, NameRules rules = kHostNameRules);

/// The text of the failure for a refused entry name: "invalid entry name `NAME`: REASON".
std::string invalid_entry_name(std::string_view name, std::string_view reason);

/// `root` followed by `components` (UTF-8, each one accepted by `component_fault`), each appended
/// after a separator: no component can replace what comes before it.
std::filesystem::path path_below(const std::filesystem::path& root,
                                 std::span<const std::string> components);

}  // namespace velmora::logic
