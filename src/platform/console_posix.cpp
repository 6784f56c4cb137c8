/*
 * Writes text straight to the descriptors of standard output and error, then records it in the log
 * even if the write failed.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/console.h"
#include "support/log.h"

namespace velmora::platform {

namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // missing or broken stream: skipped
    // A write may take only part of the text; the loop sends the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void write_stdout(std::string_view text) {
  std::fflush(stdout);
  write_all(STDOUT_FILENO, text);
  support::log::record(text);
}

void write_stderr(std::string_view text) {
  std::fflush(stderr);
  write_all(STDERR_FILENO, text);
  support::log::record(text);
}

}  // namespace velmora::platform
