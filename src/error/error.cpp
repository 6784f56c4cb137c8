/*
 * Carries failures between the transport's error type and the update's own. A refusal goes out
 * through refused_body as an http::Error, and building an Error from that runs told, which
 * restores the Verify with its reason, category, URL and status.
 */
#include "error/error.h"

#include "support/path_text.h"
#include "transport/download.h"

namespace velmora::logic::error {

std::string display_path(const std::filesystem::path& path) {
  return support::path_to_utf8(path);
}

}  // namespace velmora::logic::error

namespace velmora::logic {

namespace {

// A transport error as the update tells it: what its own sinks and watches ended a download
// with as the failures they stand for, anything else wrapped whole.
Error::Value told(http::Error failure) {
  // The pointer reaches into failure, so the strings can be moved out; failure is moved whole only
  // when neither special case matched.
  if (auto* refused = std::get_if<http::error::RefusedBody>(&failure.value)) {
    return error::Verify(std::move(refused->reason), refused->kind, std::move(refused->url),
                         refused->status);
  }
  if (auto* store = std::get_if<http::error::StoreBody>(&failure.value)) {
    if (store->making) return error::CreateZip{std::move(store->error)};
    return error::WriteZip{std::move(store->error)};
  }
  return error::Http{std::move(failure)};
}

}  // namespace

Error::Error(http::Error e) : value(told(std::move(e))) {}

http::Error refused_body(error::Verify refusal) {
  return http::Error{http::error::RefusedBody{.reason = std::move(refusal.reason),
                                              .kind = refusal.kind,
                                              .url = std::move(refusal.url),
                                              .status = refusal.status}};
}

bool passes_elsewhere(Category category) {
  return category == Category::Network || category == Category::NotHere ||
         category == Category::Refused;
}

Error among_sources(Error failure, std::size_t sources) {
  if (sources < 2) return failure;
  const auto* answered = std::get_if<error::Verify>(&failure.value);
  // A NotHere refusal with status 0 carries no server answer to report, so it stays a Verify even
  // among several sources.
  if (answered != nullptr && answered->category() == Category::NotHere && answered->status != 0) {
    return Error(http::answered_with(answered->url, answered->status));
  }
  return failure;
}

}  // namespace velmora::logic
