#include "transport/byte_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace velmora::logic::http {
namespace {

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(start + i);
  return bytes;
}

// The queue hands bytes out in the order they went in, across the end of its ring and while it
// grows with bytes wrapped around that end.
TEST(ByteQueue, KeepsOrderAcrossTheRingsEndAndWhileGrowing) {
  ByteQueue queue;
  std::vector<std::uint8_t> out(70'000);
  queue.push(counting(60'000, 0));  // the first storage: 64 KiB
  ASSERT_EQ(queue.pop(std::span(out).first(50'000)), 50'000u);
  queue.push(counting(10'000, 96));  // wraps: 10,000 in front, 6,000 behind the end
  EXPECT_EQ(queue.size(), 20'000u);
  queue.push(counting(60'000, 7));  // grows while wrapped
  EXPECT_EQ(queue.size(), 80'000u);

  std::vector<std::uint8_t> expected = counting(10'000, static_cast<std::uint8_t>(50'000 % 256));
  const auto second = counting(10'000, 96);
  const auto third = counting(60'000, 7);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  std::vector<std::uint8_t> all(80'000);
  EXPECT_EQ(queue.pop(all), 80'000u);
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.pop(out), 0u);
}

// Random pushes and pops of random sizes against a plain double-ended queue.
TEST(ByteQueue, AgreesWithAReferenceQueue) {
  std::mt19937 random(20261216);
  ByteQueue queue;
  std::deque<std::uint8_t> reference;
  std::uint8_t next = 0;
  for (int step = 0; step < 2'000; ++step) {
    std::uniform_int_distribution<std::size_t> size(0, 40'000);
    if (random() % 2 == 0) {
      std::vector<std::uint8_t> bytes(size(random));
      for (auto& b : bytes) b = next++;
      queue.push(bytes);
      reference.insert(reference.end(), bytes.begin(), bytes.end());
    } else {
      std::vector<std::uint8_t> out(size(random));
      const std::size_t n = queue.pop(out);
      ASSERT_EQ(n, std::min(out.size(), reference.size()));
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, reference.begin()));
      reference.erase(reference.begin(), reference.begin() + n);
    }
    ASSERT_EQ(queue.size(), reference.size());
  }
}

}  // namespace
}  // namespace velmora::logic::http
