#pragma once

// The text that an operating-system error code gives in the messages of the update logic.

#include <cstring>
#include <string>

namespace velmora::test_support {

inline std::string os_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmora::test_support
