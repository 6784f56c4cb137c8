#pragma once

#include <string>
#include <variant>

#include "support/debug.h"
#include "support/error_category.h"

namespace velmora::support {

/// The message of whichever error a variant holds: every alternative carries its own
/// `message()`, `debug()` and `category()`.
template <class... Errors>
std::string message_of(const std::variant<Errors...>& error) {
  return std::visit([](const auto& e) -> std::string { return e.message(); }, error);
}

/// The detailed form of whichever error a variant holds.
template <class... Errors>
Debug debug_of(const std::variant<Errors...>& error) {
  return std::visit([](const auto& e) -> Debug { return e.debug(); }, error);
}

/// The category of whichever error a variant holds: every alternative carries its `category()`.
template <class... Errors>
ErrorCategory category_of(const std::variant<Errors...>& error) {
  return std::visit([](const auto& e) -> ErrorCategory { return e.category(); }, error);
}

}  // namespace velmora::support
