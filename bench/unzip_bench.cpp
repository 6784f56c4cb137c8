// Times the package extraction: unpacks an archive file into a fresh folder RUNS times, printing
// the seconds of each run until the files are in place, then the seconds of the flush that the
// updater does afterwards while it shows the next step (a new tree's files only), and finally the
// peak resident memory of the process.
//
//   unzip_bench ARCHIVE WORK_FOLDER [RUNS]
//
// Each run unpacks into WORK_FOLDER/run-N, which is removed after the run (not timed). Exit
// status 1 on a failed extraction.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "unpack/unzip.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: unzip_bench ARCHIVE WORK_FOLDER [RUNS]\n";
    return 2;
  }
  const std::filesystem::path archive_path = argv[1];
  const std::filesystem::path work = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 1;

  for (int run = 0; run < runs; ++run) {
    const auto target = work / ("run-" + std::to_string(run));
    std::filesystem::remove_all(target);
    const auto start = std::chrono::steady_clock::now();
    auto archive = velmora::platform::File::open_read(archive_path);
    if (!archive) {
      std::cerr << "cannot read " << archive_path << ": " << archive.error().message() << "\n";
      return 2;
    }
    velmora::logic::FlushLater flush_later;
    auto result = velmora::logic::unzip(
        std::move(*archive), target,
        {.held = {}, .flush_later = &flush_later, .ahead = nullptr, .moves = {}, .with = {}});
    const auto unpacked = std::chrono::steady_clock::now();
    if (result && flush_later) result = flush_later();
    const std::chrono::duration<double> took = unpacked - start;
    const std::chrono::duration<double> flush = std::chrono::steady_clock::now() - unpacked;
    if (!result) {
      std::cerr << "extraction failed: " << result.error().message() << "\n";
      return 1;
    }
    std::printf("seconds %.3f\nflush_seconds %.3f\n", took.count(), flush.count());
    std::fflush(stdout);
    std::filesystem::remove_all(target);
  }

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("archive_bytes %ju\npeak_rss_bytes %lld\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(archive_path)),
              static_cast<long long>(usage.ru_maxrss) * 1024);
  return 0;
}
