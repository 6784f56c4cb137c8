#pragma once

#include <string>
#include <variant>

#include "core/channel.h"

namespace velmora::core {

namespace mode {
/// No arguments: the normal update run.
struct Default {
  bool operator==(const Default&) const = default;
};
/// --remote/-r channel tag created_at url
struct Remote {
  Channel channel;
  std::string tag;
  std::string created_at;
  std::string url;
  bool operator==(const Remote&) const = default;
};
/// --local/-l channel tag zip_path
struct Local {
  Channel channel;
  std::string tag;
  std::string zip_path;
  bool operator==(const Local&) const = default;
};
}  // namespace mode

/// The run mode chosen on the command line; immutable once built.
using Mode = std::variant<mode::Default, mode::Remote, mode::Local>;

}  // namespace velmora::core
