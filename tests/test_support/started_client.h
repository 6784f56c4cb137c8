#pragma once

// The sample client that an installation started writes its log (`log`) while a test may already
// remove the folders: a test waits for that log (a few seconds at most) before it goes on.

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/application.h"
#include "paths/paths.h"
#include "test_support/files.h"

namespace velmora::test_support {

inline void wait_for_started_client(const core::Application& app,
                                    const std::filesystem::path& log) {
  for (int i = 0; i < 1000 && std::filesystem::exists(logic::paths::client_executable()) &&
                  app.state() == core::State(core::state::Launching{}) && read_bytes(log).empty();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove(log);
}

}  // namespace velmora::test_support
