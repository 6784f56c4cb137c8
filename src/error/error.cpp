#include "error/error.h"

#include "support/path_text.h"
#include "transport/download.h"

namespace velmora::logic::error {

std::string display_path(const std::filesystem::path& path) {
  return support::path_to_utf8(path);
}

}  // namespace velmora::logic::error

namespace velmora::logic {

bool passes_elsewhere(Category category) {
  return category == Category::Network || category == Category::NotHere ||
         category == Category::Refused;
}

Error among_sources(Error failure, std::size_t sources) {
  if (sources < 2) return failure;
  const auto* answered = std::get_if<error::Verify>(&failure.value);
  if (answered != nullptr && answered->category() == Category::NotHere && answered->status != 0) {
    return Error(http::answered_with(answered->url, answered->status));
  }
  return failure;
}

}  // namespace velmora::logic
