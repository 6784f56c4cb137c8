/*
 * Turns a piece index into its text and back, and computes the hash that binds pieces and package
 * tail. Reading runs line by line through `Reader`, whose fields go through `number` and
 * `from_hex`; both take a single spelling per value, so text that parses is written back byte for
 * byte the same. The parser checks the index only against itself (order, counts, sums). Whether it
 * fits a real package is for `check_piece_index` to decide.
 */
#include "fetch/piece_index.h"

#include <sodium.h>

#include <charconv>
#include <limits>
#include <optional>

namespace velmora::logic {

namespace {

// Only the writer uses this constant; the parser compares the two words as separate fields, so a
// new version has to change both places.
constexpr std::string_view kMagic = "velmora-pieces 1";

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// Reads the text line by line and field by field, refusing anything off the grammar.
class Reader {
 public:
  // Keeps a view, as do the fields it hands out, so the text must outlive both.
  explicit Reader(std::string_view text) : text_(text) {}

  // The next line without its LF; none at the end or when it has no LF.
  std::optional<std::vector<std::string_view>> line() {
    const std::size_t end = text_.find('\n', at_);
    // An unterminated last line is not consumed, so `done` stays false for it.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text_.substr(at_, end - at_);
    at_ = end + 1;
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    while (true) {
      const std::size_t space = line.find(' ', from);
      fields.push_back(line.substr(from, space == std::string_view::npos ? space : space - from));
      if (space == std::string_view::npos) break;
      from = space + 1;
    }
    // Two spaces in a row, a space at either end or an empty line all yield an empty field and are
    // refused here. A CR stays in its field, so "end\r" does not match "end".
    for (const std::string_view field : fields) {
      if (field.empty()) return std::nullopt;
    }
    return fields;
  }
  bool done() const { return at_ == text_.size(); }
  std::size_t left() const { return text_.size() - at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// "0" passes but "007" does not. `from_chars` takes no sign or leading space for an unsigned type
// and reports values past 64 bits; the comparison with the field's end refuses "12x".
std::optional<std::uint64_t> number(std::string_view field) {
  if (field.empty() || (field.size() > 1 && field[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Needs exactly two lower-case digits per byte: "1f" gives 1, then 16 + 15 = 31. On failure `out`
// may be partly written, so callers must drop it.
template <std::size_t N>
bool from_hex(std::string_view field, std::array<std::uint8_t, N>& out) {
  if (field.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    unsigned value = 0;
    for (const char c : field.substr(2 * i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return false;
      }
    }
    out[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

// Compares against the room left before adding, so the test itself cannot wrap; on false `sum` is
// unchanged.
bool add(std::uint64_t& sum, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += value;
  return true;
}

std::unexpected<std::string> refused(const std::string& why) {
  return std::unexpected("the piece index " + why);
}

}  // namespace

// Unkeyed, with the digest length taken from `PieceHash`. BLAKE2b mixes that length into its
// result, so another length would give unrelated hashes, not longer or shorter forms of these.
PieceHash piece_hash(std::span<const std::uint8_t> bytes) {
  PieceHash hash{};
  crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
  return hash;
}

// Checks nothing: an index with unordered entries, an entry without pieces or wrong sums is
// written as it stands, and `parse_piece_index` then refuses it.
std::string piece_index_text(const PieceIndex& index) {
  std::string text = std::string(kMagic) + "\n";
  text += "package " + std::to_string(index.package_size) + " " + hex(index.tail_hash) + "\n";
  for (const PiecedEntry& entry : index.entries) {
    // Eight digits and the terminating null. The padding matters, as `from_hex` wants all eight:
    // 0x1a2b is written "00001a2b".
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", entry.crc);
    text += "entry " + std::to_string(entry.position) + " " + std::to_string(entry.offset) + " " +
            std::to_string(entry.compressed) + " " + std::to_string(entry.uncompressed) + " " +
            crc + " " + std::to_string(entry.pieces.size()) + " " + std::to_string(entry.trailer) +
            "\n";
    for (const Piece& piece : entry.pieces) {
      text += "piece " + std::to_string(piece.compressed) + " " +
              std::to_string(piece.uncompressed) + " " + hex(piece.hash) + "\n";
    }
  }
  text += "end\n";
  return text;
}

std::expected<PieceIndex, std::string> parse_piece_index(std::string_view text) {
  if (text.size() > kLargestPieceIndex) return refused("is too large");
  Reader reader(text);
  PieceIndex index;
  auto first = reader.line();
  if (!first || first->size() != 2 || (*first)[0] != "velmora-pieces" || (*first)[1] != "1") {
    return refused("is not of version 1");
  }
  auto package = reader.line();
  if (!package || package->size() != 3 || (*package)[0] != "package") {
    return refused("names no package");
  }
  const std::optional<std::uint64_t> size = number((*package)[1]);
  if (!size || !from_hex((*package)[2], index.tail_hash)) return refused("names no package");
  index.package_size = *size;
  while (true) {
    auto fields = reader.line();
    if (!fields) return refused("ends without \"end\"");
    if (fields->size() == 1 && (*fields)[0] == "end") break;
    if (fields->size() != 8 || (*fields)[0] != "entry") return refused("has a malformed entry");
    PiecedEntry entry;
    std::array<std::uint8_t, 4> crc{};
    const auto position = number((*fields)[1]);
    const auto offset = number((*fields)[2]);
    const auto compressed = number((*fields)[3]);
    const auto uncompressed = number((*fields)[4]);
    const auto count = number((*fields)[6]);
    const auto trailer = number((*fields)[7]);
    if (!position || !offset || !compressed || !uncompressed || !from_hex((*fields)[5], crc) ||
        !count || !trailer) {
      return refused("has a malformed entry");
    }
    // Equal positions are refused too, so no central directory entry is described twice.
    if (!index.entries.empty() && *position <= index.entries.back().position) {
      return refused("lists its entries out of order");
    }
    // A piece line takes at least 72 bytes: a count beyond what is left cannot be true.
    if (*count == 0 || *count > reader.left() / 72) return refused("has a wrong piece count");
    entry.position = *position;
    entry.offset = *offset;
    entry.compressed = *compressed;
    entry.uncompressed = *uncompressed;
    // The first hex pair is the highest byte: "00001a2b" becomes 0x00001a2b, matching the writer's
    // `%08x`.
    entry.crc = (std::uint32_t{crc[0]} << 24) | (std::uint32_t{crc[1]} << 16) |
                (std::uint32_t{crc[2]} << 8) | std::uint32_t{crc[3]};
    entry.trailer = *trailer;
    // The count check above keeps this reservation in proportion to the text, whatever number the
    // line claims.
    entry.pieces.reserve(static_cast<std::size_t>(*count));
    // Starting from the trailer makes the sum cover the entry's whole data: a trailer of 5 and
    // pieces of 100 and 200 need COMPRESSED to be 305.
    std::uint64_t packed = entry.trailer;
    std::uint64_t unpacked = 0;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto line = reader.line();
      if (!line || line->size() != 4 || (*line)[0] != "piece") {
        return refused("has a malformed piece");
      }
      Piece piece;
      const std::optional<std::uint64_t> c = number((*line)[1]);
      const std::optional<std::uint64_t> u = number((*line)[2]);
      if (!c || !u || *c == 0 || !from_hex((*line)[3], piece.hash)) {
        return refused("has a malformed piece");
      }
      piece.compressed = *c;
      piece.uncompressed = *u;
      // Without the overflow check, a sum that wrapped around could still equal the entry's
      // length. `reuse_pieces` relies on these sums when it adds up piece offsets.
      if (!add(packed, *c) || !add(unpacked, *u)) return refused("has lengths that overflow");
      entry.pieces.push_back(piece);
    }
    if (packed != entry.compressed || unpacked != entry.uncompressed) {
      return refused("has pieces that do not sum to their entry");
    }
    index.entries.push_back(std::move(entry));
  }
  if (!reader.done()) return refused("goes on after \"end\"");
  return index;
}

}  // namespace velmora::logic
