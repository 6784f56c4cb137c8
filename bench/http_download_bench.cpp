// Downloads one URL into memory with `download`, as the updater does, and prints the size, the
// time, the throughput and the process's peak resident memory:
//   http_download_bench URL
//   bytes=N seconds=S mib_per_s=T peak_rss_kib=K

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>

#include "core/executor.h"
#include "logic/http/download.h"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto result = asio::co_spawn(core::task_pool(), logic::http::download(argv[1], [](const auto&) {}),
                               asio::use_future)
                    .get();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double seconds = elapsed.count();
  std::printf("bytes=%zu seconds=%.4f mib_per_s=%.1f peak_rss_kib=%ld\n", result->size(), seconds,
              static_cast<double>(result->size()) / (1 << 20) / seconds, usage.ru_maxrss);
  return 0;
}
