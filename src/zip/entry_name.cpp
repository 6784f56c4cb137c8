#include "zip/entry_name.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "support/path_text.h"
#include "support/utf8.h"

namespace velmora::logic {

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Windows gives these names to devices in every folder, whatever follows the first dot and
// whatever spaces stand before it: the serial and parallel ports numbered 0 to 9 or with a
// superscript 1, 2 or 3, and the console's input and output.
bool device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  constexpr std::array<std::string_view, 6> kDevices = {"con", "prn",    "aux",
                                                        "nul", "conin$", "conout$"};
  if (std::ranges::any_of(kDevices, [&](std::string_view d) { return equal_folded(base, d); })) {
    return true;
  }
  if (base.size() < 4 ||
      !(equal_folded(base.substr(0, 3), "com") || equal_folded(base.substr(0, 3), "lpt"))) {
    return false;
  }
  const std::string_view number = base.substr(3);
  constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
         std::ranges::find(kSuperscripts, number) != kSuperscripts.end();
}

// Whether `component` has the form of an 8.3 short name that NTFS makes for a long one (a base
// of at most eight characters ending in "~" and digits, an extension of at most three): such a
// name may open another entry's file by its long name.
bool short_name_form(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  const std::string_view base = component.substr(0, dot);
  if (base.size() > 8 || (dot != std::string_view::npos && component.size() - dot - 1 > 3)) {
    return false;
  }
  const std::size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == base.size()) return false;
  return std::all_of(base.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, base.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> component_fault(std::string_view component, NameRules rules) {
  if (component.empty()) return "an empty component";
  if (component == "." || component == "..") return "a `" + std::string(component) + "` component";
  if (component.find(':') != std::string_view::npos) {
    return "a component holds `:` (a drive, device or stream on Windows)";
  }
  if (component.find('\0') != std::string_view::npos) return "a component holds a NUL byte";
  if (rules != NameRules::Windows) return std::nullopt;
  if (component.back() == '.' || component.back() == ' ') {
    return "a component ends with a dot or a space, which Windows drops";
  }
  if (!support::is_valid_utf8(component)) {
    return "a component is not valid UTF-8, which Windows cannot hold as it stands";
  }
  if (device_name(component)) return "`" + std::string(component) + "` is a device on Windows";
  if (short_name_form(component)) {
    return "`" + std::string(component) +
           "` has the form of a short name, which Windows may take for another file";
  }
  for (const char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "a component holds a control character";
    if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
      return std::string("a component holds `") + c + "`, which Windows does not allow in names";
    }
  }
  return std::nullopt;
}

std::expected<EntryPath, std::string> check_entry_name(std::string_view name, NameRules rules) {
  if (name.empty()) return std::unexpected("the name is empty");
  if (is_separator(name.front())) return std::unexpected("it leaves the target folder");
  EntryPath path;
  path.folder = is_separator(name.back());
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") return std::unexpected("it leaves the target folder");
    if (!component.empty() && component != ".") {
      if (auto fault = component_fault(component, rules)) return std::unexpected(std::move(*fault));
      path.components.emplace_back(component);
    }
    start = end + 1;
  }
  if (!path.folder && path.components.empty()) return std::unexpected("it names no file");
  return path;
}

std::optional<EntryPath> entry_path(std::string_view name, NameRules rules) {
  auto path = check_entry_name(name, rules);
  if (!path) return std::nullopt;
  return std::move(*path);
}

std::string invalid_entry_name(std::string_view name, std::string_view reason) {
  return "invalid entry name `" + std::string(name) + "`: " + std::string(reason);
}

std::filesystem::path path_below(const std::filesystem::path& root,
                                 std::span<const std::string> components) {
  std::filesystem::path path = root;
  for (const std::string& component : components) {
    // Appended as text after a separator: unlike `/=`, a component can never replace the path
    // before it (a root name, a root folder).
    const auto last = path.native().empty() ? 0 : path.native().back();
    if (last != 0 && last != '/' && last != '\\') {
      path += std::filesystem::path::preferred_separator;
    }
    path += support::path_from_utf8(component);
  }
  return path;
}

}  // namespace velmora::logic
