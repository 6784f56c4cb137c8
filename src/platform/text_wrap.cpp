#include "platform/text_wrap.h"

#include <algorithm>
#include <vector>

namespace velmora::platform {

namespace {

// The length of the UTF-8 sequence that begins with `lead` (1 for a stray continuation byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// `word` broken into pieces no wider than `limit`, each at least one character.
std::vector<std::string_view> split_word(std::string_view word, int limit,
                                         const std::function<int(std::string_view)>& width) {
  std::vector<std::string_view> pieces;
  while (!word.empty()) {
    std::size_t end = std::min(sequence_length(static_cast<unsigned char>(word[0])), word.size());
    while (end < word.size()) {
      const std::size_t next =
          std::min(end + sequence_length(static_cast<unsigned char>(word[end])), word.size());
      if (width(word.substr(0, next)) > limit) break;
      end = next;
    }
    pieces.push_back(word.substr(0, end));
    word.remove_prefix(end);
  }
  return pieces;
}

void wrap_line(std::string_view line, int limit, const std::function<int(std::string_view)>& width,
               std::string& out) {
  if (width(line) <= limit) {
    out += line;
    return;
  }
  std::string current;
  bool started = false;  // `current` holds at least one word (it may be empty text)
  const auto flush = [&] {
    out += current;
    out += '\n';
    current.clear();
    started = false;
  };
  std::size_t at = 0;
  while (at <= line.size()) {
    std::size_t space = line.find(' ', at);
    if (space == std::string_view::npos) space = line.size();
    const std::string_view word = line.substr(at, space - at);
    at = space + 1;
    if (started && width(current + " " + std::string(word)) <= limit) {
      current += ' ';
      current += word;
      continue;
    }
    if (started) flush();
    if (width(word) <= limit) {
      current = word;
      started = true;
      continue;
    }
    const auto pieces = split_word(word, limit, width);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      current = pieces[i];
      flush();
    }
    current = pieces.empty() ? std::string() : std::string(pieces.back());
    started = true;
  }
  out += current;
}

}  // namespace

std::string wrap_to_width(std::string_view text, int limit,
                          const std::function<int(std::string_view)>& width) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    wrap_line(text.substr(at, end == std::string_view::npos ? end : end - at), limit, width, out);
    if (end == std::string_view::npos) break;
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace velmora::platform
