/*
 * Clears the updates folder of other tags' archives in one pass over its entries. Each name is
 * reduced to the archive it belongs to, and only a match of the right file type is removed. One
 * failure does not stop the rest.
 */
#include "fetch/old_archives.h"

#include <string>
#include <system_error>

#include "fetch/part_file.h"
#include "fetch/piece_index.h"
#include "paths/paths.h"
#include "platform/files.h"
#include "support/log.h"
#include "support/path_text.h"

namespace velmora::logic {

namespace {

// An archive that the updater wrote for some tag: "velmora-" + tag + ".zip".
bool is_archive_name(const std::string& name) {
  constexpr std::string_view kStart = "velmora-";
  constexpr std::string_view kEnd = ".zip";
  // An empty tag passes too: "velmora-.zip" is exactly 8 + 4 characters.
  return name.size() >= kStart.size() + kEnd.size() && name.starts_with(kStart) &&
         name.ends_with(kEnd);
}

}  // namespace

std::vector<std::filesystem::path> remove_other_archives(const std::filesystem::path& folder,
                                                         std::string_view kept_tag) {
  std::vector<std::filesystem::path> removed;
  const std::string kept = paths::update_zip_name(kept_tag);
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return removed;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = support::path_to_utf8(entry.path().filename());
    const bool index = name.ends_with(kPieceIndexSuffix);
    // "velmora-1.2.zip.pieces" becomes "velmora-1.2.zip", so an index is kept or removed by the
    // same test as its archive.
    const std::string archive =
        index ? name.substr(0, name.size() - kPieceIndexSuffix.size()) : name;
    // "velmora-1.2.zip.part" does not end in ".zip", so partial downloads stay.
    if (archive == kept || !is_archive_name(archive)) continue;
    std::error_code type_error;
    // The link itself is examined, not its target, so a dangling link still qualifies.
    const std::filesystem::file_status status = entry.symlink_status(type_error);
    if (type_error ||
        !(std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))) {
      continue;
    }
    if (auto gone = platform::remove_path(entry.path()); !gone) {
      support::log::note("The file " + name + " of a version no longer installed could not be " +
                         "removed: " + gone.error().message());
      continue;
    }
    // The record of how an archive was downloaded goes with it.
    if (!index) (void)platform::remove_path(kept_info_path(entry.path()));
    // Reached only after a successful removal; the ".info" record is not listed.
    removed.push_back(entry.path());
  }
  return removed;
}

}  // namespace velmora::logic
