// Downloads one URL into a file with `download`, as the updater does, and prints the size, the
// time, the throughput and the process's peak resident memory:
//   http_download_bench URL FILE
//   bytes=N seconds=S mib_per_s=T peak_rss_kib=K

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/executor.h"
#include "fetch/part_file.h"
#include "transport/client.h"
#include "transport/download.h"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::filesystem::remove(argv[2]);
  logic::PartFile part = logic::PartFile::find(argv[2], argv[1]);
  auto result =
      asio::co_spawn(core::task_pool(),
                     logic::http::download_with(logic::http::Client::shared(), argv[1], part),
                     asio::use_future)
          .get();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  if (auto done = part.complete(); !done) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const std::uintmax_t size = std::filesystem::file_size(argv[2]);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double seconds = elapsed.count();
  std::printf("bytes=%ju seconds=%.4f mib_per_s=%.1f peak_rss_kib=%ld\n", size, seconds,
              static_cast<double>(size) / (1 << 20) / seconds, usage.ru_maxrss);
  return 0;
}
