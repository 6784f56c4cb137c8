/*
 * Holds the record of the active and installed versions and moves it between memory and INI text.
 * Loading reads the file, splits it into sections and inserts each version into the map of its
 * channel. Saving builds the text, parses it again as a check, and only then replaces the file.
 * Files that cannot be read or are not INI give an empty record, whereas wrong content inside
 * valid INI is reported as an error.
 */
#include "logic/config/update_info.h"

#include <cstdio>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "logic/config/ini.h"
#include "platform/console.h"
#include "platform/files.h"
#include "support/path_text.h"
#include "support/quote.h"

namespace velmora::logic::config {

namespace {

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file->stream())) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on failure, so only ferror tells a complete
  // text from a partial one.
  if (std::ferror(file->stream())) return std::nullopt;
  return text;
}

// Both maps iterate in ascending time, so entries can be compared pairwise once the sizes match.
// Offset and text are checked as well as the key itself, which makes 12:00Z and 13:00+01:00
// different although they are the same instant.
bool same_keys(const UpdateInfo::Versions& a, const UpdateInfo::Versions& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->first.offset_seconds() != j->first.offset_seconds() ||
        i->first.to_rfc3339() != j->first.to_rfc3339() || i->second != j->second) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<UpdateInfo, Error> UpdateInfo::load(const std::filesystem::path& path) {
  // Printed before the read, so the path is shown even when the file is missing.
  platform::write_stdout("Path: " + support::quoted(support::path_to_utf8(path)) + "\n");
  auto text = read_file(path);
  if (!text) return UpdateInfo{};
  return parse(*text);
}

std::expected<UpdateInfo, Error> UpdateInfo::parse(std::string_view text) {
  auto sections = ini::parse(text);
  if (!sections) return UpdateInfo{};

  UpdateInfo info;
  for (const ini::Section& section : *sections) {
    // Key lines ahead of the first header belong to no version and are ignored.
    if (!section.name) continue;
    const std::string_view name = *section.name;
    if (name == "active") {
      const auto value = section.get("tag");
      const size_t dot = value ? value->find('.') : std::string_view::npos;
      if (dot == std::string_view::npos) {
        return std::unexpected(Error{error::InvalidActiveSection{}});
      }
      // Only the first dot splits, since tags may contain dots: release.1.2.0 gives the channel
      // release and the tag 1.2.0. The channel text is stored unchecked, and a later "active"
      // section replaces an earlier one.
      info.active_.emplace(value->substr(0, dot), value->substr(dot + 1));
      continue;
    }
    const size_t dot = name.find('.');
    // A section whose name has no dot is skipped without an error.
    if (dot == std::string_view::npos) continue;
    const std::string channel(name.substr(0, dot));
    const std::string tag(name.substr(dot + 1));
    const auto created_at = section.get("created_at");
    if (!created_at) return std::unexpected(Error{error::MissingCreatedAtKey{tag, channel}});
    auto time = support::DateTime::parse_rfc3339(*created_at);
    if (!time) return std::unexpected(Error{error::ParseDateTime{tag, channel, time.error()}});
    const auto known = core::channel_from_text(channel);
    if (!known) return std::unexpected(Error{error::UnrecognizedChannel{channel}});
    info.insert(*known, tag, *time);
  }
  return info;
}

std::optional<std::pair<std::string_view, std::string_view>> UpdateInfo::active_tag() const {
  if (!active_) return std::nullopt;
  return std::pair<std::string_view, std::string_view>(active_->first, active_->second);
}

void UpdateInfo::set_active_tag(core::Channel channel, std::string_view tag) {
  active_.emplace(std::string(core::to_string(channel)), std::string(tag));
}

void UpdateInfo::insert(core::Channel channel, std::string_view tag,
                        const support::DateTime& created_at) {
  versions(channel).insert_or_assign(created_at, std::string(tag));
}

// Every channel other than Release maps to the debug versions.
UpdateInfo::Versions& UpdateInfo::versions(core::Channel channel) {
  return channel == core::Channel::Release ? release_versions_ : debug_versions_;
}

std::string UpdateInfo::to_text() const {
  std::vector<ini::Section> sections;
  if (active_) {
    // The quotes are part of the value: ini::write leaves them as they are and the parser drops
    // them, which protects blanks at the ends of the tag.
    sections.push_back({"active", {{"tag", "\"" + active_->first + "." + active_->second + "\""}}});
  }
  // The fixed channel order makes equal records give equal text, which the read-back checks
  // compare.
  for (const core::Channel channel : {core::Channel::Debug, core::Channel::Release}) {
    const Versions& map = channel == core::Channel::Debug ? debug_versions_ : release_versions_;
    // One section per tag, placed by its earliest time; later times overwrite its value.
    std::unordered_map<std::string_view, size_t> section_of_tag;
    // Time ascends, so a tag's first hit is its earliest time and its last hit the latest. With v1
    // in January, v2 in February and v1 again in March, the sections are v1 with the March time,
    // then v2.
    for (const auto& [time, tag] : map) {
      std::string value = "\"" + time.to_rfc3339() + "\"";
      // sections.size() is the index the new section is about to get. An index stays valid when
      // push_back reallocates, where a pointer would not. The string_view keys borrow from the
      // map, which does not change here.
      auto [it, added] = section_of_tag.try_emplace(tag, sections.size());
      if (added) {
        sections.push_back(
            {std::string(core::to_string(channel)) + "." + tag, {{"created_at", value}}});
      } else {
        sections[it->second].entries.front().second = std::move(value);
      }
    }
  }
  return ini::write(sections);
}

namespace {

// Whether `text` reads back as a record that writes the same text again.
bool reads_back(const std::string& text) {
  // Text that is not INI parses to an empty record instead of an error. The text comparison
  // catches that case, because an empty record writes nothing.
  auto back = UpdateInfo::parse(text);
  return back && back->to_text() == text;
}

}  // namespace

bool UpdateInfo::can_record(core::Channel channel, std::string_view tag) {
  UpdateInfo record;
  record.set_active_tag(channel, tag);
  // The time is only a valid placeholder, so the result can be dereferenced without a check.
  record.insert(channel, tag, *support::DateTime::parse_rfc3339("2000-01-01T00:00:00Z"));
  const std::string text = record.to_text();
  auto back = parse(text);
  // A tag ending in a blank fails here: the quotes preserve it in the active entry, but the
  // section name is trimmed on reading.
  return back && *back == record && back->to_text() == text;
}

std::expected<void, platform::IoError> UpdateInfo::save(const std::filesystem::path& path) const {
  const std::string text = to_text();
  // Checked before any file is touched, so a refusal leaves `path` as it was.
  if (!reads_back(text)) {
    return std::unexpected(platform::IoError::custom(
        platform::ErrorKind::InvalidData, "the update info would not read back as it was written"));
  }
  // The bytes are borrowed from `text`, which must stay alive until the write returns.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return platform::write_file_replacing(path, {bytes, text.size()});
}

bool UpdateInfo::operator==(const UpdateInfo& other) const {
  return active_ == other.active_ && same_keys(debug_versions_, other.debug_versions_) &&
         same_keys(release_versions_, other.release_versions_);
}

}  // namespace velmora::logic::config
