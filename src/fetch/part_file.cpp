#include "fetch/part_file.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <system_error>
#include <utility>

#include "place/space.h"
#include "platform/files.h"

namespace velmora::logic {

namespace {

// Received bytes are written out in pieces of this size.
constexpr std::size_t kWriteSize = std::size_t{1} << 20;
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

constexpr std::string_view kInfoHeader = "velmora-partial-download 2";

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path result = path;
  result += suffix;
  return result;
}

// The information file: a header line, the URL, the validator and the whole length in decimal,
// one per line.
std::string info_text(const std::string& url, const std::string& validator, std::uint64_t length) {
  return std::string(kInfoHeader) + "\n" + url + "\n" + validator + "\n" + std::to_string(length) +
         "\n";
}

// What the information file says of the held bytes.
struct Info {
  std::string url;
  std::string validator;
  std::uint64_t length = 0;
};

// Reads the information file `text` by the one grammar `info_text` writes, when it names `url` or
// one of `also`.
std::optional<Info> read_info(std::string_view text, const std::string& url,
                              std::span<const std::string> also) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() != 4 || lines[0] != kInfoHeader ||
      (lines[1] != url && std::ranges::find(also, lines[1]) == also.end()) ||
      !http::sendable_validator(lines[2])) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const std::string_view digits = lines[3];
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      std::to_string(length) != digits) {
    return std::nullopt;
  }
  return Info{.url = std::string(lines[1]), .validator = std::string(lines[2]), .length = length};
}

platform::IoError create_failure(const std::filesystem::path& archive,
                                 const platform::IoError& error) {
  const std::optional<int> code = error.os_code();
  std::string text = "could not create `" + display_path(archive) + "`";
  // Something that is not a file stands there (a FIFO, a device): say so.
  if (!code) text += ": " + error.message();
  // Named, so that a failure the player can mend (no access, a full disk) says what to do.
  return platform::IoError::custom(code ? platform::os_error_kind(*code) : error.kind(),
                                   std::move(text))
      .about(archive);
}

// The partial file's failures as its download's: it could not be made, or written.
std::unexpected<http::Error> not_made(platform::IoError error) {
  return std::unexpected(http::Error{http::error::StoreBody{std::move(error), true}});
}
std::unexpected<http::Error> not_written(platform::IoError error) {
  return std::unexpected(http::Error{http::error::StoreBody{std::move(error), false}});
}

}  // namespace

std::filesystem::path part_path(const std::filesystem::path& archive) {
  return with_suffix(archive, ".part");
}

std::filesystem::path part_info_path(const std::filesystem::path& archive) {
  return with_suffix(archive, ".part.info");
}

std::filesystem::path kept_info_path(const std::filesystem::path& archive) {
  return with_suffix(archive, ".info");
}

std::optional<KeptRecord> kept_record(const std::filesystem::path& archive,
                                      const std::string& url) {
  auto text = platform::read_file(kept_info_path(archive), platform::kWholeFile,
                                  platform::FinalLink::Followed);
  if (!text) return std::nullopt;
  auto read = read_info(*text, url, {});
  if (!read) return std::nullopt;
  if (!std::filesystem::is_regular_file(platform::link_status(archive)) ||
      platform::file_length(archive).value_or(read->length + 1) != read->length) {
    return std::nullopt;
  }
  return KeptRecord{.validator = std::move(read->validator), .length = read->length};
}

PartFile::PartFile(std::filesystem::path archive, std::string url)
    : archive_(std::move(archive)),
      part_(part_path(archive_)),
      info_(part_info_path(archive_)),
      url_(std::move(url)) {}

PartFile PartFile::find(std::filesystem::path archive, std::string url,
                        std::span<const std::string> also) {
  PartFile part(std::move(archive), std::move(url));
  constexpr std::size_t kLargestInfo = std::size_t{64} << 10;
  // A record that cannot be read reads as an empty one, which names no download.
  const std::string text =
      platform::read_file(part.info_, kLargestInfo, platform::FinalLink::Followed)
          .value_or(std::string());
  if (text.size() > kLargestInfo) return part;
  auto read = read_info(text, part.url_, also);
  if (!read) return part;
  if (!std::filesystem::is_regular_file(platform::link_status(part.part_))) return part;
  const auto size = platform::file_length(part.part_);
  if (!size || *size >= read->length) return part;
  part.held_ = *size;
  part.held_url_ = std::move(read->url);
  part.validator_ = std::move(read->validator);
  part.length_ = read->length;
  return part;
}

http::Taken PartFile::start(std::uint64_t offset, const std::string& validator,
                            std::optional<std::uint64_t> length) {
  if (auto flushed = flush(); !flushed) return not_written(std::move(flushed.error()));
  file_.reset();
  if (offset != held_) offset = 0;
  if (length && *length > offset) {
    if (auto room = check_free_space(part_.parent_path(), *length - offset); !room) {
      short_of_room_ = *length - offset;
      return not_written(std::move(room.error()));
    }
  }
  if (auto made = platform::create_folders(part_.parent_path()); !made) {
    return not_made(std::move(made.error()));
  }
  if (offset == 0) {
    if (listener_.emptied) listener_.emptied();
    auto created = platform::create_file(part_);
    if (!created) return not_made(create_failure(archive_, created.error()));
    file_.emplace(std::move(*created));
  } else {
    auto opened = platform::open_for_append(part_);
    if (!opened) return not_made(create_failure(archive_, opened.error()));
    if (platform::file_length(part_).value_or(offset + 1) != offset) {
      // The file changed since it was looked at: its bytes cannot be trusted to continue.
      return not_written(platform::IoError::custom(platform::ErrorKind::InvalidData,
                                                   "`" + display_path(part_) + "` changed"));
    }
    file_.emplace(std::move(*opened));
  }
  held_ = offset;
  // What the file holds is this answer's body: its URL, validator and length, or none.
  held_url_ = url_;
  validator_ = validator;
  length_ = length;
  whole_ = length.value_or(0);
  tell_written();
  // The information file goes beside the partial file at once, so that a run that is killed
  // leaves both; without a validator and a length nothing can be resumed.
  (void)platform::remove_path(info_);
  if (http::sendable_validator(validator_) && length_) {
    const std::string text = info_text(url_, validator_, *length_);
    (void)platform::write_file_replacing(
        info_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  return {};
}

http::Taken PartFile::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.capacity() == 0) buffer_.reserve(kWriteSize);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  held_ += bytes.size();
  return {};
}

bool PartFile::full() const {
  return buffer_.size() >= kWriteSize;
}

http::Taken PartFile::put_out() {
  if (auto flushed = flush(); !flushed) return not_written(std::move(flushed.error()));
  return {};
}

std::expected<void, Error> PartFile::copy(const platform::File& source, std::uint64_t offset,
                                          std::uint64_t length) {
  if (auto flushed = flush(); !flushed) {
    return std::unexpected(Error(error::WriteZip{std::move(flushed.error())}));
  }
  if (file_) {
    if (auto copied = file_->copy_from(source, offset, length); !copied) {
      return std::unexpected(Error(error::WriteZip{std::move(copied.error())}));
    }
  }
  held_ += length;
  tell_written();
  return {};
}

std::expected<void, platform::IoError> PartFile::flush() {
  if (buffer_.empty() || !file_) {
    buffer_.clear();
    return {};
  }
  auto written = file_->write_all(buffer_);
  // The package is handed to the system's writeback as it arrives, so that a flush of the
  // unpacked files after it does not find the whole package still to write.
  const std::uint64_t before = held_ - buffer_.size();
  if (held_ / kWritebackStep != before / kWritebackStep) file_->start_writeback();
  buffer_.clear();
  if (written) tell_written();
  return written;
}

void PartFile::tell_written() const {
  if (listener_.written && file_) listener_.written(held_, whole_);
}

void PartFile::keep() {
  static_cast<void>(flush());
  if (file_) static_cast<void>(file_->close());
  file_.reset();
  // Kept, they would only hold the disk (an endless answer's, all of it) until the next run
  // empties them.
  if (held_ == 0 || !http::sendable_validator(validator_) || !length_) discard();
}

std::expected<void, Error> PartFile::complete() {
  if (!file_) {
    // An empty body that never started a file still makes an (empty) archive.
    auto created = platform::create_file(part_);
    if (!created) {
      return std::unexpected(Error(error::CreateZip{create_failure(archive_, created.error())}));
    }
    file_.emplace(std::move(*created));
  }
  if (auto flushed = flush(); !flushed) {
    return std::unexpected(Error(error::WriteZip{std::move(flushed.error())}));
  }
  if (auto closed = file_->close(); !closed) {
    file_.reset();
    return std::unexpected(Error(error::WriteZip{std::move(closed.error())}));
  }
  file_.reset();
  // No flush to the disk: the unpack checks every entry's CRC-32 (and a signed package was
  // checked as it arrived), so a file that a power cut damaged is never installed.
  // The record of an older archive of this name goes before the archive is replaced.
  (void)platform::remove_path(kept_info_path(archive_));
  if (auto renamed = platform::rename_file(part_, archive_); !renamed) {
    return std::unexpected(Error(error::CreateZip{create_failure(archive_, renamed.error())}));
  }
  if (!platform::rename_file(info_, kept_info_path(archive_))) (void)platform::remove_path(info_);
  return {};
}

void PartFile::discard() {
  buffer_.clear();
  file_.reset();
  (void)platform::remove_path(part_);
  (void)platform::remove_path(info_);
}

}  // namespace velmora::logic
