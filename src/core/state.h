#pragma once

#include <cstdint>
#include <variant>

namespace velmora::core {

namespace state {
struct Starting {
  bool operator==(const Starting&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct CheckingUpdates {
  bool operator==(const CheckingUpdates&) const = default;
};
struct Downloading {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool operator==(const Downloading&) const = default;
};
struct Installing {
  bool write_archive = false;
  bool update_database = false;
  bool decompress_update = false;
  bool operator==(const Installing&) const = default;
};
struct Launching {
  bool operator==(const Launching&) const = default;
};
}  // namespace state

/// What the updater is doing now. Two states are equal when they have the same variant and equal
/// payloads.
using State = std::variant<state::Starting, state::Ready, state::CheckingUpdates,
                           state::Downloading, state::Installing, state::Launching>;

}  // namespace velmora::core
