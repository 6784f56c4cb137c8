#pragma once

// One entry's data, stored or Deflate, copied from wherever it is read into an output: ISA-L
// inflates it in large pieces and the CRC-32 is computed on the way.

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

namespace velmora::logic {

/// What a copy produced: the CRC-32 and size of its output, and how many bytes of the last read
/// were left over after the end of the Deflate stream.
struct Streamed {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::size_t input_left = 0;
};

/// Why a copy stopped: a read failed, the data ended before the Deflate stream did, the data is
/// not Deflate, or the output grew beyond the limit.
enum class StreamFault { Read, Truncated, Damaged, TooLong };

/// `space`, cut so that at most one byte more than `room` fits in it: enough to tell that an
/// output runs past its limit without producing more of it.
inline std::span<std::uint8_t> within_room(std::span<std::uint8_t> space, std::uint64_t room) {
  return room < space.size() ? space.first(static_cast<std::size_t>(room) + 1) : space;
}

/// Copies (`stored`) or inflates the data that `read` gives into `out`. `read(span)` fills the
/// front of the span and returns the count, 0 at the end of the data, none when it fails; `out`
/// offers `space()` and takes `commit(count)`. Output beyond `limit` (the entry's declared size)
/// ends the copy with `TooLong` once one byte more than the limit was committed. `in` holds
/// compressed data between reads; the inflater's state is made once and reused.
template <class Read, class Out>
std::expected<Streamed, StreamFault> copy_stream(bool stored, Read&& read, Out& out,
                                                 std::span<std::uint8_t> in,
                                                 std::unique_ptr<inflate_state>& inflater,
                                                 std::uint64_t limit = UINT64_MAX) {
  Streamed streamed;
  const auto capped = [&](std::span<std::uint8_t> space) {
    return within_room(space, limit - streamed.size);
  };
  if (stored) {
    for (;;) {
      const std::span<std::uint8_t> space = capped(out.space());
      const std::optional<std::size_t> n = read(space);
      if (!n) return std::unexpected(StreamFault::Read);
      if (*n == 0) return streamed;
      streamed.crc = crc32_gzip_refl(streamed.crc, space.data(), *n);
      streamed.size += *n;
      out.commit(*n);
      if (streamed.size > limit) return std::unexpected(StreamFault::TooLong);
    }
  }
  if (!inflater) inflater = std::make_unique<inflate_state>();
  inflate_state& state = *inflater;
  isal_inflate_init(&state);
  // Raw Deflate data; the inflater keeps the CRC-32 of what it produced.
  state.crc_flag = ISAL_GZIP_NO_HDR;
  while (state.block_state != ISAL_BLOCK_FINISH) {
    if (state.avail_in == 0) {
      const std::optional<std::size_t> n = read(in);
      if (!n) return std::unexpected(StreamFault::Read);
      if (*n == 0) return std::unexpected(StreamFault::Truncated);
      state.next_in = in.data();
      state.avail_in = static_cast<std::uint32_t>(*n);
    }
    const std::span<std::uint8_t> space = capped(out.space());
    state.next_out = space.data();
    state.avail_out = static_cast<std::uint32_t>(space.size());
    if (isal_inflate(&state) != ISAL_DECOMP_OK) return std::unexpected(StreamFault::Damaged);
    const std::size_t size = space.size() - state.avail_out;
    streamed.size += size;
    out.commit(size);
    if (streamed.size > limit) return std::unexpected(StreamFault::TooLong);
  }
  streamed.crc = state.crc;
  // The inflater may hold whole bytes of the input in its bit buffer beyond the stream's end.
  streamed.input_left = state.avail_in + static_cast<std::size_t>(state.read_in_length / 8);
  return streamed;
}

}  // namespace velmora::logic
