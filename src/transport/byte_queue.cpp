/*
 * Keeps bytes in arrival order in a ring: the content starts at `head_`, runs for `size_` bytes
 * and may wrap past the end of the storage, so it is copied in up to two parts.
 */
#include "transport/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace velmora::logic::http {

void ByteQueue::push(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return;
  if (size_ + n > storage_.size()) grow(size_ + n);
  const std::size_t capacity = storage_.size();
  const std::size_t tail = (head_ + size_) % capacity;
  // With a capacity of 65536 and the tail at 65500, pushing 100 bytes puts 36 at the end and 64 at
  // the start.
  const std::size_t first = std::min(n, capacity - tail);
  std::memcpy(storage_.data() + tail, bytes.data(), first);
  std::memcpy(storage_.data(), bytes.data() + first, n - first);
  size_ += n;
}

std::size_t ByteQueue::pop(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  const std::size_t capacity = storage_.size();
  const std::size_t first = std::min(n, capacity - head_);
  std::memcpy(out.data(), storage_.data() + head_, first);
  std::memcpy(out.data() + first, storage_.data(), n - first);
  head_ = (head_ + n) % capacity;
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return n;
}

void ByteQueue::grow(std::size_t needed) {
  std::vector<std::uint8_t> bigger(std::max({needed, storage_.size() * 2, std::size_t{64} << 10}));
  // `pop` moves the whole content, unwrapped, to the front of `bigger` but also takes it off
  // `size_`, so the count is saved first.
  const std::size_t kept = size_;
  pop(bigger);
  storage_.swap(bigger);
  head_ = 0;
  size_ = kept;
}

}  // namespace velmora::logic::http
