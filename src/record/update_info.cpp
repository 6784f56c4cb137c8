/*
 * Holds the active version and the installed versions in memory and moves them to and from an INI
 * file. load passes the file's text to parse, which fills the record through insert and refuses
 * tags that would change when written again. Saving goes the other way: prepare_save parses the
 * output of to_text back as a check and writes it to a temporary file, and commit puts that file
 * over the target. A PreparedSave with a non-empty path_ owns the temporary file.
 */
#include "record/update_info.h"

#include <system_error>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "record/ini.h"
#include "support/path_text.h"
#include "support/quote.h"

namespace velmora::logic::config {

namespace {

// Stricter than comparing the maps, whose keys match by instant: 12:00Z and 14:00+02:00 are one
// instant but differ here. The size check comes first so that j cannot run past the end of b.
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

// Whether the section `name` with `key` = `value`, written as the file holds it (the value
// quoted), reads back as the same name and value.
bool writes_back(const std::string& name, std::string_view key, std::string_view value) {
  // ini::write leaves quotes as they are, so a quote inside the value ends it early on reading:
  // debug.a"b is written as "debug.a"b" and comes back as debug.ab", which fails the comparison.
  const ini::Section section{name, {{std::string(key), "\"" + std::string(value) + "\""}}};
  auto back = ini::parse(ini::write({section}));
  // Parsing alone proves too little. The name debug.a];b is written as [debug.a];b], which is a
  // valid header with a comment but names debug.a.
  return back && back->size() == 1 && back->front().name == name && back->front().get(key) == value;
}

// The name depends on the path alone, and saving, committing and cleaning up all derive it here.
// Only one prepared save per path may therefore be open at a time.
std::filesystem::path temporary_of(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

}  // namespace

std::expected<UpdateInfo, Error> UpdateInfo::load(const std::filesystem::path& path) {
  platform::write_stdout("Path: " + support::quoted(support::path_to_utf8(path)) + "\n");
  auto text = platform::read_file(path, platform::kWholeFile);
  if (!text) return UpdateInfo{};
  return parse(*text);
}

std::expected<UpdateInfo, Error> UpdateInfo::parse(std::string_view text) {
  auto sections = ini::parse(text);
  if (!sections) return UpdateInfo{};

  UpdateInfo info;
  for (const ini::Section& section : *sections) {
    if (!section.name) continue;
    const std::string_view name = *section.name;
    if (name == "active") {
      const auto value = section.get("tag");
      // A missing tag key and a value without a dot both end up as npos. The first dot splits, so
      // debug.v1.2 gives the channel debug and the tag v1.2.
      const size_t dot = value ? value->find('.') : std::string_view::npos;
      if (dot == std::string_view::npos) {
        return std::unexpected(Error{error::InvalidActiveSection{}});
      }
      if (!writes_back("active", "tag", *value)) {
        return std::unexpected(Error{error::UnsupportedTag{std::string(value->substr(dot + 1)),
                                                           std::string(value->substr(0, dot))}});
      }
      // A later active section replaces an earlier one. The channel text is kept as read and,
      // unlike that of a version section, is not checked against the known channels.
      info.active_.emplace(value->substr(0, dot), value->substr(dot + 1));
      continue;
    }
    const size_t dot = name.find('.');
    // Sections of other names are passed over without an error and are not kept, so to_text does
    // not write them again.
    if (dot == std::string_view::npos) continue;
    const std::string channel(name.substr(0, dot));
    const std::string tag(name.substr(dot + 1));
    const auto created_at = section.get("created_at");
    if (!created_at) return std::unexpected(Error{error::MissingCreatedAtKey{tag, channel}});
    auto time = support::DateTime::parse_rfc3339(*created_at);
    if (!time) return std::unexpected(Error{error::ParseDateTime{tag, channel, time.error()}});
    const auto known = core::channel_from_text(channel);
    if (!known) return std::unexpected(Error{error::UnrecognizedChannel{channel}});
    // Checks with the time as to_text will write it, not with the text that was read.
    if (!writes_back(std::string(name), "created_at", time->to_rfc3339())) {
      return std::unexpected(Error{error::UnsupportedTag{tag, channel}});
    }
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
  Versions& map = versions(channel);
  // Runs before the assignment so that a tag moves instead of appearing twice: with v1 at T1,
  // inserting v1 at T2 leaves T2 alone. An entry already at created_at is spared and simply
  // assigned below.
  std::erase_if(map, [&](const auto& version) {
    return version.second == tag && version.first != created_at;
  });
  map.insert_or_assign(created_at, std::string(tag));
}

UpdateInfo::Versions& UpdateInfo::versions(core::Channel channel) {
  return channel == core::Channel::Release ? release_versions_ : debug_versions_;
}

std::string UpdateInfo::to_text() const {
  std::vector<ini::Section> sections;
  if (active_) {
    // The quotes are part of the value given to ini::write; ini::parse drops them, and blanks at
    // the ends of the tag survive the trip.
    sections.push_back({"active", {{"tag", "\"" + active_->first + "." + active_->second + "\""}}});
  }
  // The fixed channel order and the sorted maps make the text depend on the record alone, which
  // the text comparisons in reads_back and can_record need.
  for (const core::Channel channel : {core::Channel::Debug, core::Channel::Release}) {
    const Versions& map = channel == core::Channel::Debug ? debug_versions_ : release_versions_;
    for (const auto& [time, tag] : map) {
      sections.push_back({std::string(core::to_string(channel)) + "." + tag,
                          {{"created_at", "\"" + time.to_rfc3339() + "\""}}});
    }
  }
  return ini::write(sections);
}

namespace {

// Whether `text` reads back as a record that writes the same text again.
bool reads_back(const std::string& text) {
  auto back = UpdateInfo::parse(text);
  // Comparing the text matters because parse turns malformed INI into an empty record without an
  // error. An empty record itself passes, as both texts are empty.
  return back && back->to_text() == text;
}

}  // namespace

bool UpdateInfo::can_record(core::Channel channel, std::string_view tag) {
  UpdateInfo record;
  record.set_active_tag(channel, tag);
  // The time is arbitrary but must be valid, since the result is dereferenced unchecked.
  record.insert(channel, tag, *support::DateTime::parse_rfc3339("2000-01-01T00:00:00Z"));
  const std::string text = record.to_text();
  auto back = parse(text);
  return back && *back == record && back->to_text() == text;
}

std::expected<void, platform::IoError> UpdateInfo::save(const std::filesystem::path& path) const {
  auto prepared = prepare_save(path);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return prepared->commit();
}

std::expected<UpdateInfo::PreparedSave, platform::IoError> UpdateInfo::prepare_save(
    const std::filesystem::path& path) const {
  const std::string text = to_text();
  if (!reads_back(text)) {
    return std::unexpected(platform::IoError::custom(
        platform::ErrorKind::InvalidData, "the update info would not read back as it was written"));
  }
  const std::filesystem::path temporary = temporary_of(path);
  // The file object ends with the lambda, before the removal below, and a failure to create, write
  // or close leads to that one cleanup. The result of close is returned so that an error reported
  // only then still fails the save.
  auto written = [&]() -> std::expected<void, platform::IoError> {
    auto file = platform::create_file(temporary);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto all = file->write_all({bytes, text.size()}); !all) return all;
    return file->close();
  }();
  if (!written) {
    (void)platform::remove_path(temporary);
    // The temporary file stands for the file it replaces.
    return std::unexpected(std::move(written.error()).standing_for(path));
  }
  return PreparedSave(path);
}

void UpdateInfo::remove_unsaved(const std::filesystem::path& path) {
  (void)platform::remove_path(temporary_of(path));
}

UpdateInfo::PreparedSave::PreparedSave(std::filesystem::path path) : path_(std::move(path)) {}

// A moved-from filesystem path need not be empty, so exchange clears it explicitly. Otherwise both
// objects could claim the temporary file and the old one's destructor would delete it.
UpdateInfo::PreparedSave::PreparedSave(PreparedSave&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

UpdateInfo::PreparedSave::~PreparedSave() {
  if (!path_.empty()) (void)platform::remove_path(temporary_of(path_));
}

std::expected<void, platform::IoError> UpdateInfo::PreparedSave::commit() {
  if (path_.empty()) return {};
  // Cleared before the replacement is tried, so the destructor has nothing left to do whatever the
  // outcome. After a failed commit committed() is also true, and a second call returns success
  // without acting.
  const std::filesystem::path path = std::exchange(path_, {});
  auto replaced = platform::replace_file(temporary_of(path), path);
  if (!replaced) {
    (void)platform::remove_path(temporary_of(path));
    return std::unexpected(std::move(replaced.error()).standing_for(path));
  }
  return replaced;
}

bool UpdateInfo::operator==(const UpdateInfo& other) const {
  return active_ == other.active_ && same_keys(debug_versions_, other.debug_versions_) &&
         same_keys(release_versions_, other.release_versions_);
}

}  // namespace velmora::logic::config
