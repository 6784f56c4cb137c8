/*
 * Ends the program after reporting a message; standard output is flushed by hand because _Exit may
 * discard buffered text.
 */
#include "support/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/log.h"

namespace velmora::support {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  log::record(line);
  std::_Exit(kFatalExitStatus);
}

}  // namespace velmora::support
