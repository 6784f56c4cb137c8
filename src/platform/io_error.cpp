#include "platform/io_error.h"

namespace velmora::platform {

IoError IoError::os(int code) {
  IoError e;
  e.os_code_ = code;
  e.kind_ = std::string(os_error_kind(code));
  return e;
}

IoError IoError::from_error_code(const std::error_code& code) {
#ifdef _WIN32
  if (code.category() != std::system_category()) return custom("Other", code.message());
#endif
  return os(code.value());
}

IoError IoError::custom(std::string kind, std::string description) {
  IoError e;
  e.kind_ = std::move(kind);
  e.description_ = std::move(description);
  return e;
}

std::string IoError::message() const {
  if (os_code_) return os_error_text(*os_code_) + " (os error " + std::to_string(*os_code_) + ")";
  return description_;
}

support::Debug IoError::debug() const {
  using support::Debug;
  if (os_code_) {
    return Debug::record("Os", {{"code", Debug::raw(std::to_string(*os_code_))},
                                {"kind", Debug::raw(kind_)},
                                {"message", Debug::text(os_error_text(*os_code_))}});
  }
  return Debug::record("Custom",
                       {{"kind", Debug::raw(kind_)}, {"error", Debug::text(description_)}});
}

}  // namespace velmora::platform
