/*
 * Decides whether two path texts are equal by turning each into a list of tagged components and
 * comparing the lists. The split first takes off a Windows prefix, then notes a root, then cuts
 * the rest at separators, so differences of spelling that it drops cannot affect the result. The
 * two public functions differ only in the flag that picks Windows or POSIX rules.
 */
#include "support/path_compare.h"

#include <cctype>
#include <string>
#include <vector>

namespace velmora::support {

namespace {

// One path component in comparable form: a kind tag and the text that identifies it.
struct Component {
  enum Kind { Prefix, Root, CurDir, ParentDir, Normal } kind;
  std::string text;
  bool operator==(const Component&) const = default;
};

bool is_any_sep(char c) {
  return c == '\\' || c == '/';
}

// Takes the text up to the next separator (per `is_sep`) and moves past it.
std::string_view take_until_sep(std::string_view& rest, bool verbatim) {
  size_t i = 0;
  while (i < rest.size() && !(verbatim ? rest[i] == '\\' : is_any_sep(rest[i]))) ++i;
  std::string_view part = rest.substr(0, i);
  // Without a separator the whole rest is taken and nothing is left; otherwise the separator goes
  // too, so `srv\share` yields `srv` and leaves `share`.
  rest.remove_prefix(i < rest.size() ? i + 1 : i);
  return part;
}

bool is_drive(std::string_view s) {
  // isalpha is undefined for negative values, which a plain char may hold for non-ASCII bytes,
  // hence the cast.
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

std::string drive_text(char letter) {
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
}

std::vector<Component> split_components(std::string_view path, bool windows) {
  std::vector<Component> out;
  std::string_view rest = path;
  bool verbatim = false;
  bool implicit_root = false;  // UNC and device prefixes carry their root

  if (windows) {
    // The order of these tests matters: `\\?\` and `\\.\` also begin with two separators and would
    // otherwise be read as a UNC server named `?` or `.`.
    if (rest.starts_with("\\\\?\\")) {
      verbatim = true;
      rest.remove_prefix(4);
      if (rest.starts_with("UNC\\")) {
        rest.remove_prefix(4);
        std::string server(take_until_sep(rest, true));
        std::string share(take_until_sep(rest, true));
        out.push_back({Component::Prefix, "VerbatimUNC:" + server + "\\" + share});
        // The separator after the share is already consumed, so the end of the path tells
        // `\\?\UNC\srv\share\`, which has a root, from the same text without its last backslash,
        // which has none.
        if (!rest.empty() || path.ends_with('\\')) out.push_back({Component::Root, ""});
      } else if (is_drive(rest)) {
        // The tag keeps the kinds of prefix apart: `\\?\C:\a` gives `VerbatimDisk:C` and `C:\a`
        // gives `Disk:C`, so the two are unequal.
        out.push_back({Component::Prefix, "VerbatimDisk:" + drive_text(rest[0])});
        rest.remove_prefix(2);
        if (rest.starts_with('\\')) out.push_back({Component::Root, ""});
      } else {
        std::string name(take_until_sep(rest, true));
        out.push_back({Component::Prefix, "Verbatim:" + name});
        if (!rest.empty() || path.ends_with('\\')) out.push_back({Component::Root, ""});
      }
    } else if (rest.starts_with("\\\\.\\")) {
      rest.remove_prefix(4);
      std::string device(take_until_sep(rest, false));
      out.push_back({Component::Prefix, "DeviceNS:" + device});
      implicit_root = true;
    } else if (rest.size() >= 2 && is_any_sep(rest[0]) && is_any_sep(rest[1])) {
      rest.remove_prefix(2);
      std::string server(take_until_sep(rest, false));
      std::string share(take_until_sep(rest, false));
      out.push_back({Component::Prefix, "UNC:" + server + "\\" + share});
      implicit_root = true;
    } else if (is_drive(rest)) {
      out.push_back({Component::Prefix, "Disk:" + drive_text(rest[0])});
      // The separator stays in `rest`, so that `C:\a` gets a root below while the drive-relative
      // `C:a` gets none.
      rest.remove_prefix(2);
    }
    if (implicit_root || (!verbatim && !rest.empty() && is_any_sep(rest[0]))) {
      out.push_back({Component::Root, ""});
    }
  } else if (!rest.empty() && rest[0] == '/') {
    out.push_back({Component::Root, ""});
  }

  auto is_sep = [&](char c) { return windows ? (verbatim ? c == '\\' : is_any_sep(c)) : c == '/'; };
  const bool has_root = !out.empty() && out.back().kind == Component::Root;

  // A leading "." of a relative path is a component of its own.
  if (!has_root && !verbatim && rest.starts_with('.') && (rest.size() == 1 || is_sep(rest[1]))) {
    out.push_back({Component::CurDir, ""});
  }

  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part.empty()) {
      // repeated or trailing separator: skipped
    } else if (part == ".") {
      if (verbatim) out.push_back({Component::CurDir, ""});
    } else if (part == "..") {
      // Not resolved against the component before it: `a/b/..` and `a` are unequal.
      out.push_back({Component::ParentDir, ""});
    } else {
      out.push_back({Component::Normal, std::string(part)});
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

bool windows_paths_equal(std::string_view a, std::string_view b) {
  return split_components(a, true) == split_components(b, true);
}

bool posix_paths_equal(std::string_view a, std::string_view b) {
  return split_components(a, false) == split_components(b, false);
}

}  // namespace velmora::support
