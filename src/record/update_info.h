#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.h"
#include "platform/io_error.h"
#include "record/record_error.h"
#include "support/datetime.h"

namespace velmora::logic::config {

/// The update-info record: the active version and the versions installed from each channel, keyed
/// by their publication time. Kept in the INI file `update_info`: an "active" section with
/// tag="CHANNEL.TAG", then a "debug.TAG" and a "release.TAG" section per installed version with
/// created_at="RFC 3339 time".
class UpdateInfo {
 public:
  /// Versions by publication time, in ascending time. Keys equal by instant are one key.
  using Versions = std::map<support::DateTime, std::string>;

  /// Prints "Path: " + the quoted path + "\n" to standard output, then reads the file at `path`.
  /// A missing or unreadable file, or one that is not valid UTF-8 or not INI text, gives an empty
  /// record without an error. A content error (see `parse`) ends the load with that error.
  static std::expected<UpdateInfo, Error> load(const std::filesystem::path& path);

  /// Builds the record from the file's text, printing nothing. Sections are visited in file
  /// order and the first failing one returns its error: a version section without "created_at"
  /// (MissingCreatedAtKey), with a time that is not RFC 3339 (ParseDateTime), of a channel other
  /// than "release" and "debug" (UnrecognizedChannel, checked after the time), or an "active"
  /// section without "tag" or whose value holds no "." (InvalidActiveSection); a version or
  /// "active" section whose tag would not read back as itself once written (a hand-edited "]" in
  /// a section name, a quote in the active value: UnsupportedTag), so that a record that loads
  /// can always be saved. Text that is not valid UTF-8 or not INI gives an empty record.
  static std::expected<UpdateInfo, Error> parse(std::string_view text);

  /// The active version as (channel text as read, tag), borrowed from the record; none if unset.
  std::optional<std::pair<std::string_view, std::string_view>> active_tag() const;
  /// Makes (text form of `channel`, `tag`) the active version, replacing any earlier one.
  void set_active_tag(core::Channel channel, std::string_view tag);
  /// Records `tag` under `created_at` in the channel's versions, in place of any earlier time of
  /// that tag (a tag published again: the later install holds), so that the channel names each
  /// tag once. An equal instant already present keeps its key (offset included) and gets the new
  /// tag.
  void insert(core::Channel channel, std::string_view tag, const support::DateTime& created_at);

  /// The file's text: no byte-order mark, CR LF line ends, the "active" section when set, then
  /// one section per version of the debug and then of the release channel, in ascending time.
  /// Empty for an empty record.
  std::string to_text() const;
  /// Whether the file can hold `tag` of `channel` exactly: a record with it as the active and an
  /// installed version reads back from its text with the same tag. False for tags that the INI
  /// form cannot carry (a "]" in a section name, a quote or blank that changes on the way back).
  static bool can_record(core::Channel channel, std::string_view tag);

  /// Writes `to_text()` to the file at `path` without ever leaving it half-written: the text goes
  /// to "<path>.tmp" in the same folder, is flushed to the disk and renamed over `path`. Returns
  /// the operating-system error; then `path` holds its previous bytes and the temporary file is
  /// removed. Text that would not read back as this record is never written: an InvalidData
  /// error, and `path` is untouched. The record is never changed.
  std::expected<void, platform::IoError> save(const std::filesystem::path& path) const;

  /// A save in two steps, so that the record can be made to name files only once they are in
  /// place: `prepare_save` does all that may fail for want of room or access (the text checked as
  /// `save` checks it and written to "<path>.tmp"), `commit` puts it over `path` (flushed, then
  /// renamed). Destroyed uncommitted, it removes the temporary file and `path` stays as it was.
  class PreparedSave {
   public:
    PreparedSave(PreparedSave&& other) noexcept;
    PreparedSave(const PreparedSave&) = delete;
    PreparedSave& operator=(const PreparedSave&) = delete;
    PreparedSave& operator=(PreparedSave&&) = delete;
    ~PreparedSave();
    /// Replaces `path` with the prepared text, once. Returns the operating-system error; then
    /// `path` holds its previous bytes and the temporary file is removed.
    std::expected<void, platform::IoError> commit();
    bool committed() const { return path_.empty(); }

   private:
    friend class UpdateInfo;
    explicit PreparedSave(std::filesystem::path path);
    std::filesystem::path path_;  // empty once committed or moved from
  };
  std::expected<PreparedSave, platform::IoError> prepare_save(
      const std::filesystem::path& path) const;
  /// Removes what a run that ended between the two steps left beside `path`.
  static void remove_unsaved(const std::filesystem::path& path);

  /// Versions installed from the release channel.
  const Versions& release_versions() const { return release_versions_; }
  /// Versions installed from the debug channel.
  const Versions& debug_versions() const { return debug_versions_; }

  /// Same active version and same versions, keys compared with their offsets.
  bool operator==(const UpdateInfo& other) const;

 private:
  Versions& versions(core::Channel channel);

  std::optional<std::pair<std::string, std::string>> active_;
  Versions debug_versions_;
  Versions release_versions_;
};

}  // namespace velmora::logic::config
