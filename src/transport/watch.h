#pragma once

// The one way to watch a download: what arrives and how far it has come. (What the file it goes
// to tells as it grows is the file's own: logic/unpack/part_listener.h.)

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "transport/transport_error.h"

namespace velmora::logic::http {

/// How far a download has come: the bytes of the body held so far and the total they are shown
/// against.
struct Progress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

/// Receives each `Progress` of a download, on the task that runs it.
using ProgressFn = std::function<void(const Progress&)>;

/// Looks at a download; every member may be empty, and each is called on the task that runs the
/// download. The download calls `head` with the status and the
/// length of the whole body (when told) once an answer's head has come, `chunk` with each piece
/// of the body before it is kept, `restart` when the body starts again from its first byte after
/// bytes of it were held (by this run or an earlier one), and `progress` as the body comes;
/// `head` or `chunk` returning a failure ends the download with it (`RefusedBody`, say).
struct DownloadWatch {
  std::function<std::expected<void, Error>(long status, std::optional<std::uint64_t> length)> head;
  std::function<std::expected<void, Error>(std::span<const std::uint8_t> chunk)> chunk;
  std::function<void()> restart;
  ProgressFn progress;
};

}  // namespace velmora::logic::http
