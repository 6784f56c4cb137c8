#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::logic::http {

/// A first-in first-out queue of bytes in a ring buffer that grows when needed (to the larger of
/// what it must hold, twice its size, and 64 KiB). Not synchronised.
class ByteQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  /// Appends `bytes` behind what the queue holds.
  void push(std::span<const std::uint8_t> bytes);

  /// Moves the oldest bytes into `out`, as many as fit; returns how many were moved.
  std::size_t pop(std::span<std::uint8_t> out);

 private:
  void grow(std::size_t needed);

  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace velmora::logic::http
