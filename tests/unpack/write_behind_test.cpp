// Files written behind two workers while the file system is flushed after every few bytes: every
// file ends whole, and the flushing thread ends with its owner.

#include "unpack/write_behind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::logic {
namespace {

TEST(FlushStepsTest, FilesWrittenWhileTheFileSystemIsFlushedEndWhole) {
  test_support::TempDir dir;
  constexpr int kFiles = 20;
  constexpr std::size_t kSize = WriteBehind::kBlockSize + 1000;  // a full block and a piece
  const auto name = [&](std::size_t worker, int i) {
    return dir.path() / (std::to_string(worker) + "-" + std::to_string(i));
  };
  {
    FlushSteps flush_steps(dir.path(), 4096);
    WriteBehind::Failures failures(2);
    WriteBehind writer(failures, 2, true, &flush_steps);
    std::thread writing([&writer] { writer.run(); });
    const auto work = [&](std::size_t worker) {
      for (int i = 0; i < kFiles; ++i) {
        auto file = platform::create_new_file(name(worker, i), 0644);
        ASSERT_TRUE(file.has_value());
        WriteBehind::Output out(writer, worker, std::move(*file));
        for (std::size_t left = kSize; left > 0;) {
          const auto space = out.space();
          const std::size_t count = std::min(left, space.size());
          std::memset(space.data(), 'a' + static_cast<int>(worker), count);
          out.commit(count);
          left -= count;
        }
        out.finish();
      }
      writer.worker_done();
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    writing.join();
    EXPECT_FALSE(failures.any());
  }
  for (std::size_t worker = 0; worker < 2; ++worker) {
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(test_support::read_bytes(name(worker, i)),
                std::string(kSize, static_cast<char>('a' + worker)));
    }
  }
}

}  // namespace
}  // namespace velmora::logic
