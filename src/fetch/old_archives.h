#pragma once

// The updates folder keeps what the next update can use: the archive of the version installed,
// from which a delta rebuilds the next package. The archives of other versions go once an
// installation has succeeded, so that the folder does not grow with every release.

#include <filesystem>
#include <string_view>
#include <vector>

namespace velmora::logic {

/// Removes from `folder` the archives ("velmora-*.zip", regular files or links) and their piece
/// indexes (+ ".pieces") other than those of `kept_tag` (`paths::update_zip_name`). Nothing else in
/// the folder is touched: partial downloads, other names, folders. A file that cannot be removed is
/// left and named in the log; a missing folder removes nothing. Returns the names removed.
std::vector<std::filesystem::path> remove_other_archives(const std::filesystem::path& folder,
                                                         std::string_view kept_tag);

}  // namespace velmora::logic
