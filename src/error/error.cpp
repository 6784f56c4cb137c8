#include "error/error.h"

#include "support/path_text.h"

namespace velmora::logic::error {

std::string display_path(const std::filesystem::path& path) {
  return support::path_to_utf8(path);
}

}  // namespace velmora::logic::error
