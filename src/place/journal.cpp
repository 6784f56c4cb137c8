/*
 * Turns a list of staged moves into checksummed text and back, so that an interrupted run can be
 * picked up from disk. `journal_text` builds the whole text in memory and closes it with a CRC,
 * and `write_journal` passes it on to be written. `parse_journal` walks the same grammar with one
 * `JournalReader`, whose position moves only past accepted input, and gives up at the first
 * deviation. Writer and parser must therefore change together.
 */
#include "place/journal.h"

#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "platform/files.h"

namespace velmora::logic {

namespace fs = std::filesystem;
using platform::IoError;

namespace {

constexpr std::string_view kJournalHead = "velmora unpack journal 1\n";

// `crc32_z` takes a `size_t` length, so a long text is not cut to zlib's narrower `uInt`.
std::uint32_t crc_of(std::string_view text) {
  uLong crc = crc32(0, nullptr, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return static_cast<std::uint32_t>(crc);
}

// No components give an empty string, which is how the target folder itself is recorded.
std::string joined(const Components& components) {
  std::string path;
  for (const std::string& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

// Reads the journal's text front to back; every step fails on anything unexpected.
class JournalReader {
 public:
  explicit JournalReader(std::string_view text) : text_(text) {}

  // A mismatch leaves the position alone, so the parser can try "D ", "K " and "F " in turn.
  bool literal(std::string_view expected) {
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }
  // A decimal number as the writer writes it: no sign, no leading zero.
  std::optional<std::uint64_t> number() {
    std::uint64_t value = 0;
    const char* begin = text_.data() + at_;
    const auto [end, error] = std::from_chars(begin, text_.data() + text_.size(), value);
    // An unsigned `from_chars` takes no sign or leading space, and reports a value beyond 64 bits
    // as an error.
    if (error != std::errc() || end == begin) return std::nullopt;
    // "0" passes and "07" does not, so each value has exactly one spelling.
    if (*begin == '0' && end - begin > 1) return std::nullopt;
    at_ += static_cast<std::size_t>(end - begin);
    return value;
  }
  std::optional<std::string_view> bytes(std::uint64_t count) {
    // Compared with what is left instead of adding to `at_`, since a huge damaged count could wrap
    // the sum round.
    if (count > text_.size() - at_) return std::nullopt;
    std::string_view taken = text_.substr(at_, static_cast<std::size_t>(count));
    at_ += taken.size();
    return taken;
  }
  std::optional<std::string_view> line() {
    // Text cut off before the line feed is refused, not taken as a shorter line.
    const std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view taken = text_.substr(at_, end - at_);
    at_ = end + 1;
    return taken;
  }
  std::size_t position() const { return at_; }
  std::size_t left() const { return text_.size() - at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool is_staging_name(std::string_view name) {
  // The length is 8 + 8 = 16, so ".unpack-0123abcd" fits while ".unpack-journal", with 15
  // characters, is never taken for a staging folder.
  if (name.size() != kStagingPrefix.size() + kStagingDigits || !name.starts_with(kStagingPrefix)) {
    return false;
  }
  for (char c : name.substr(kStagingPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hex32(std::uint32_t value) {
  // Eight digits and the terminating null. The zero padding matters: 0x1a2b must give "00001a2b"
  // to make a valid staging name.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

std::string journal_text(std::string_view staging, std::span<const StagedEntry> entries,
                         std::optional<std::size_t> undo, std::span<const Components> new_folders) {
  std::string text(kJournalHead);
  text += "staging ";
  text += staging;
  text += "\n";
  if (undo) text += "undo " + std::to_string(*undo) + "\n";
  text += "entries " + std::to_string(entries.size()) + "\n";
  for (const StagedEntry& entry : entries) {
    text += entry.path.folder ? "D " : entry.in_place ? "K " : "F ";
    text += std::to_string(entry.name.size()) + " ";
    text += entry.name;
    text += '\n';
  }
  // An undo journal carries this section even with a count of 0, because the parser insists on it
  // there.
  if (undo || !new_folders.empty()) {
    text += "folders " + std::to_string(new_folders.size()) + "\n";
    for (const Components& folder : new_folders) {
      const std::string path = joined(folder);
      text += std::to_string(path.size()) + " " + path + "\n";
    }
  }
  // The CRC is computed before the append, so it covers the text up to but not including "end ".
  text += "end " + hex32(crc_of(text)) + "\n";
  return text;
}

std::optional<Journal> parse_journal(std::string_view text) {
  JournalReader reader(text);
  Journal journal;
  if (!reader.literal(kJournalHead) || !reader.literal("staging ")) return std::nullopt;
  const auto staging = reader.line();
  // A valid name holds no separator or "..", so joining it to the target's parent stays directly
  // in that folder.
  if (!staging || !is_staging_name(*staging)) return std::nullopt;
  journal.staging = std::string(*staging);
  if (reader.literal("undo ")) {
    const auto undo = reader.number();
    if (!undo || !reader.literal("\n")) return std::nullopt;
    journal.undo = static_cast<std::size_t>(*undo);
  }
  if (!reader.literal("entries ")) return std::nullopt;
  const auto count = reader.number();
  // Every entry takes at least five bytes: a count beyond that is damage, not a reason to reserve.
  if (!count || !reader.literal("\n") || *count > reader.left() / 5) return std::nullopt;
  // Equal is allowed: all N moves may have been tried before the undo began.
  if (journal.undo && *journal.undo > *count) return std::nullopt;
  journal.entries.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const bool folder = reader.literal("D ");
    const bool in_place = !folder && reader.literal("K ");
    if (!folder && !in_place && !reader.literal("F ")) return std::nullopt;
    const auto length = reader.number();
    if (!length || !reader.literal(" ")) return std::nullopt;
    const auto name = reader.bytes(*length);
    if (!name || !reader.literal("\n")) return std::nullopt;
    std::optional<EntryPath> path = entry_path(*name);
    // The path is derived again from the name, and its trailing separator must agree with the
    // letter: "F" with the name "a/" is refused.
    if (!path || path->folder != folder) return std::nullopt;
    journal.entries.push_back({std::string(*name), std::move(*path), in_place});
  }
  const bool folders_listed = reader.literal("folders ");
  if (journal.undo && !folders_listed) return std::nullopt;
  if (folders_listed) {
    const auto folders = reader.number();
    // The shortest folder line is "0 ", a zero and a space, plus its line feed: three bytes.
    if (!folders || !reader.literal("\n") || *folders > reader.left() / 3) return std::nullopt;
    for (std::uint64_t i = 0; i < *folders; ++i) {
      const auto length = reader.number();
      if (!length || !reader.literal(" ")) return std::nullopt;
      const auto path = reader.bytes(*length);
      if (!path || !reader.literal("\n")) return std::nullopt;
      // Handled apart because `entry_path` returns none for a name without components.
      if (path->empty()) {
        journal.new_folders.emplace_back();
        continue;
      }
      std::optional<EntryPath> folder = entry_path(*path);
      // Only the writer's own spelling passes: "a//b" would be rejoined as "a/b" and so differ.
      if (!folder || folder->folder || joined(folder->components) != *path) return std::nullopt;
      journal.new_folders.push_back(std::move(folder->components));
    }
  }
  // Taken before "end " is consumed, to match the span the writer summed.
  const std::size_t checked = reader.position();
  if (!reader.literal("end ")) return std::nullopt;
  const auto crc = reader.line();
  // Anything after the end line also counts as damage.
  if (!crc || *crc != hex32(crc_of(text.substr(0, checked))) || reader.left() != 0) {
    return std::nullopt;
  }
  return journal;
}

std::expected<void, IoError> write_journal(const fs::path& path, const std::string& text) {
  return platform::write_file_replacing(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velmora::logic
