/*
 * Turns the command line into a run mode. One cursor goes through the words from left to right,
 * and each helper takes the next word or returns an error text, so the first missing or invalid
 * word decides the message. Words after the last one that a mode needs are not looked at.
 */
#include "app/arguments.h"

#include "support/fatal.h"

namespace velmora::app {

namespace {
using core::Channel;
namespace mode = core::mode;

// Walks the argument list strictly by position; never looks ahead.
class Cursor {
 public:
  // The span does not own the strings: the caller's list must outlive the cursor and the pointers
  // that `next` hands out.
  explicit Cursor(std::span<const std::string> args) : args_(args) {}
  // Null once the list is used up, and again on later calls, because the position then stays where
  // it is.
  const std::string* next() { return pos_ < args_.size() ? &args_[pos_++] : nullptr; }

 private:
  std::span<const std::string> args_;
  size_t pos_ = 0;
};

// Tells an absent word from an unknown one: no word left gives "Missing", while "Release" with a
// capital gives "Invalid".
std::expected<Channel, std::string> take_channel(Cursor& cursor) {
  const std::string* text = cursor.next();
  if (!text) return std::unexpected("Missing channel argument.");
  auto channel = core::channel_from_text(*text);
  if (!channel) return std::unexpected("Invalid channel argument.");
  return *channel;
}

// An empty string counts as present and is returned as it is.
std::expected<std::string, std::string> take(Cursor& cursor, const char* missing_message) {
  const std::string* text = cursor.next();
  if (!text) return std::unexpected(missing_message);
  return *text;
}
}  // namespace

std::expected<Arguments, std::string> Arguments::parse(std::span<const std::string> arguments) {
  Cursor cursor(arguments);
  const std::string* program = cursor.next();
  if (!program) return std::unexpected("Malformed arguments: Missing program name");

  const std::string* option = cursor.next();
  if (!option) return Arguments{*program, mode::Default{}};

  if (*option == "--remote" || *option == "-r") {
    auto channel = take_channel(cursor);
    if (!channel) return std::unexpected(channel.error());
    auto tag = take(cursor, "Missing tag argument.");
    if (!tag) return std::unexpected(tag.error());
    auto created_at = take(cursor, "Missing created_at argument");
    if (!created_at) return std::unexpected(created_at.error());
    auto url = take(cursor, "Missing URL argument");
    if (!url) return std::unexpected(url.error());
    // Only the channel was checked against known values; the other three words are passed on
    // unchanged.
    return Arguments{*program, mode::Remote{*channel, *tag, *created_at, *url}};
  }
  if (*option == "--local" || *option == "-l") {
    auto channel = take_channel(cursor);
    if (!channel) return std::unexpected(channel.error());
    auto tag = take(cursor, "Missing tag name argument.");
    if (!tag) return std::unexpected(tag.error());
    auto zip_path = take(cursor, "Missing zip_path name argument.");
    if (!zip_path) return std::unexpected(zip_path.error());
    return Arguments{*program, mode::Local{*channel, *tag, *zip_path}};
  }
  return std::unexpected("Unrecognized argument.");
}

Arguments Arguments::from_iter(std::span<const std::string> arguments) {
  auto parsed = parse(arguments);
  if (!parsed) support::fatal(parsed.error());
  return std::move(*parsed);
}

}  // namespace velmora::app
