#pragma once

// Where the whole-process tests serve their release feed: the loopback address that the test
// build's base URLs name.

namespace velmora::e2e {

inline constexpr const char* kBase = "http://127.0.0.1:" VELMORA_E2E_PORT;

}  // namespace velmora::e2e
