#pragma once

#include <optional>
#include <string_view>

namespace velmora::core {

/// An update channel. Its text form is what the update-info file holds.
enum class Channel { Release, Debug };

/// "release" or "debug".
std::string_view to_string(Channel channel);
/// Exactly "release" or exactly "debug" (case-sensitive, nothing trimmed); none otherwise.
std::optional<Channel> channel_from_text(std::string_view text);

}  // namespace velmora::core
