#pragma once

// A package archive as it downloads: `velmora-TAG.zip.part` beside the archive, with the URL and
// the server's validator of its bytes in `velmora-TAG.zip.part.info`, so that a later run for the
// same URL asks only for the rest. Renamed to the archive's own name once complete.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "platform/files.h"
#include "transport/download.h"
#include "unpack/part_listener.h"

namespace velmora::logic {

class PartFile final : public http::Sink {
 public:
  /// What an earlier run left for `url` beside `archive`: its bytes count as held only when the
  /// information file, read by its one grammar, names the same URL (or one of `also`, other
  /// places of the same file), a validator and the whole length, and the partial file is shorter
  /// than that length. Creates nothing.
  static PartFile find(std::filesystem::path archive, std::string url,
                       std::span<const std::string> also = {});

  PartFile(PartFile&&) = default;
  PartFile& operator=(PartFile&&) = default;

  std::uint64_t held() const override { return held_; }
  std::string validator() const override { return validator_; }
  std::optional<std::uint64_t> length() const override { return length_; }
  /// The URL that the held bytes came from.
  const std::string& held_url() const { return held_url_; }
  /// Opens the partial file (created or emptied for `offset` 0), records URL and validator
  /// beside it, and checks that the file system has room for the rest of a declared length.
  /// Fails with `StoreBody` (as the update's `CreateZip` when the file or its folder cannot be
  /// made, else `WriteZip`). Blocks.
  http::Taken start(std::uint64_t offset, const std::string& validator,
                    std::optional<std::uint64_t> length) override;
  /// Takes the bytes into memory; `full` once it holds 1 MiB, which `put_out` then writes.
  http::Taken write(std::span<const std::uint8_t> bytes) override;
  bool full() const override;
  /// Writes what `write` took to the partial file (`StoreBody`, the update's `WriteZip`).
  /// Blocks.
  http::Taken put_out() override;
  /// Appends `length` bytes of `source` from `offset` on, as `write` would (without passing
  /// through this process where the system can copy them itself). `WriteZip` when it cannot.
  std::expected<void, Error> copy(const platform::File& source, std::uint64_t offset,
                                  std::uint64_t length);

  /// Told of the partial file as it grows (`PartListener`), from the file's work.
  void listen(PartListener listener) { listener_ = std::move(listener); }

  /// The room that `start` found the file system short of for the rest of the download, if it
  /// stopped the download for that.
  std::optional<std::uint64_t> short_of_room() const { return short_of_room_; }

  /// The path of the partial file.
  const std::filesystem::path& path() const { return part_; }
  /// Forgets the held bytes (a later `start` from 0 empties the file).
  void drop() {
    held_ = 0;
    held_url_.clear();
    validator_.clear();
    length_.reset();
  }

  /// Writes the bytes received so far to the partial file, which stays open.
  std::expected<void, platform::IoError> flush();
  /// Writes out what was received, for a later run; failures are not reported. Bytes that no
  /// later run can continue (their answer told no validator or no whole length, so that they have
  /// no information file) are removed instead.
  void keep();
  /// Writes out the rest, makes it durable and renames the partial file to the archive's name,
  /// replacing an older archive of that name. `WriteZip` when the data cannot be written,
  /// `CreateZip` when the archive cannot take the name.
  std::expected<void, Error> complete();
  /// Removes the partial file and its information file.
  void discard();

 private:
  PartFile(std::filesystem::path archive, std::string url);
  void tell_written() const;

  std::filesystem::path archive_;
  std::filesystem::path part_;
  std::filesystem::path info_;
  std::string url_;
  std::uint64_t held_ = 0;
  std::string held_url_;
  std::string validator_;
  std::optional<std::uint64_t> length_;
  std::optional<platform::OutputFile> file_;
  std::vector<std::uint8_t> buffer_;
  std::optional<std::uint64_t> short_of_room_;
  std::uint64_t whole_ = 0;
  PartListener listener_;
};

/// The partial file of `archive` and its information file.
std::filesystem::path part_path(const std::filesystem::path& archive);
std::filesystem::path part_info_path(const std::filesystem::path& archive);
/// The record of a whole archive: the partial file's information file, renamed beside the
/// archive (`velmora-TAG.zip.info`) when it completed, so that a later run can tell whether the
/// archive is still what the server serves at that URL.
std::filesystem::path kept_info_path(const std::filesystem::path& archive);

/// What the archive was downloaded as.
struct KeptRecord {
  std::string validator;
  std::uint64_t length = 0;
};
/// The record of `archive` when it names `url` and the archive has the recorded length.
std::optional<KeptRecord> kept_record(const std::filesystem::path& archive, const std::string& url);

}  // namespace velmora::logic
