/*
 * Maps channels to text and back; both functions must use the same spellings for a round trip.
 */
#include "core/channel.h"

namespace velmora::core {

std::string_view to_string(Channel channel) {
  return channel == Channel::Release ? "release" : "debug";
}

std::optional<Channel> channel_from_text(std::string_view text) {
  if (text == "release") return Channel::Release;
  if (text == "debug") return Channel::Debug;
  return std::nullopt;
}

}  // namespace velmora::core
