#include "pieces.h"

#include <zlib.h>

#include <array>
#include <cstdio>
#include <memory>
#include <span>

namespace velmora::publish {

namespace {

// A fixed table of 256 random-looking words (splitmix64 from a constant): publishers and
// releases must cut the same data in the same places.
const std::array<std::uint64_t, 256>& gear() {
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> words{};
    std::uint64_t state = 0x76656c6d6f7261ULL;
    for (std::uint64_t& word : words) {
      state += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
    return words;
  }();
  return table;
}

// Cuts a stream of bytes into pieces; `feed` returns how many of `bytes` belong to the piece
// under way before a boundary (all of them when none falls there).
class Cutter {
 public:
  std::size_t feed(std::span<const std::uint8_t> bytes) {
    const auto& table = gear();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      hash_ = (hash_ << 1) + table[bytes[i]];
      ++length_;
      if (length_ >= kMostPiece ||
          (length_ >= kLeastPiece && (hash_ >> (64 - kBoundaryBits)) == 0)) {
        hash_ = 0;
        length_ = 0;
        return i + 1;
      }
    }
    return bytes.size();
  }
  // Whether the last `feed` ended a piece.
  bool at_boundary() const { return length_ == 0; }

 private:
  std::uint64_t hash_ = 0;
  std::size_t length_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() {
    ready = deflateInit2(&stream, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // `data` compressed from a fresh state, ended by `flush`.
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, int flush) {
    deflateReset(&stream);
    std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 64);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, flush);
    // Room left over: all of the output was given.
    if ((status != Z_OK && status != Z_STREAM_END) || stream.avail_in != 0 ||
        stream.avail_out == 0) {
      return {};
    }
    out.resize(out.size() - stream.avail_out);
    return out;
  }
};

}  // namespace

std::vector<std::size_t> piece_lengths(const std::vector<std::uint8_t>& data) {
  std::vector<std::size_t> lengths;
  Cutter cutter;
  std::span<const std::uint8_t> left(data);
  while (!left.empty()) {
    const std::size_t taken = cutter.feed(left);
    lengths.push_back(taken);
    left = left.subspan(taken);
  }
  return lengths;
}

std::expected<logic::PiecedEntry, std::string> deflate_in_pieces(const std::filesystem::path& file,
                                                                 const std::filesystem::path& out) {
  FilePtr in(std::fopen(file.string().c_str(), "rb"));
  if (!in) return std::unexpected("cannot read " + file.string());
  FilePtr sink(std::fopen(out.string().c_str(), "wb"));
  if (!sink) return std::unexpected("cannot write " + out.string());
  Deflater deflater;
  if (!deflater.ready) return std::unexpected("zlib cannot start a Deflate stream");

  logic::PiecedEntry entry;
  uLong crc = crc32(0, nullptr, 0);
  Cutter cutter;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  std::vector<std::uint8_t> piece;
  piece.reserve(kMostPiece);
  const auto emit = [&](int flush) -> bool {
    const std::vector<std::uint8_t> bytes = deflater.compress(piece, flush);
    if (bytes.empty()) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), sink.get()) != bytes.size()) return false;
    if (flush == Z_FULL_FLUSH) {
      entry.pieces.push_back({.compressed = bytes.size(),
                              .uncompressed = piece.size(),
                              .hash = logic::piece_hash(bytes)});
    } else {
      entry.trailer = bytes.size();
    }
    entry.compressed += bytes.size();
    piece.clear();
    return true;
  };
  while (true) {
    const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (count == 0) break;
    crc = crc32(crc, buffer.data(), static_cast<uInt>(count));
    entry.uncompressed += count;
    std::span<const std::uint8_t> left(buffer.data(), count);
    while (!left.empty()) {
      const std::size_t taken = cutter.feed(left);
      piece.insert(piece.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(taken));
      left = left.subspan(taken);
      if (cutter.at_boundary() && !emit(Z_FULL_FLUSH)) {
        return std::unexpected("cannot compress " + file.string());
      }
    }
  }
  if (std::ferror(in.get())) return std::unexpected("cannot read " + file.string());
  if (!piece.empty() && !emit(Z_FULL_FLUSH)) {
    return std::unexpected("cannot compress " + file.string());
  }
  // The final block, empty: a piece never carries the end of the stream, so that the same data
  // compresses the same wherever it lies.
  if (!emit(Z_FINISH)) return std::unexpected("cannot compress " + file.string());
  if (std::fflush(sink.get()) != 0 || std::ferror(sink.get())) {
    return std::unexpected("cannot write " + out.string());
  }
  entry.crc = static_cast<std::uint32_t>(crc);
  return entry;
}

}  // namespace velmora::publish
