/*
 * Rebuilds a package from runs of an old archive and runs read from a server, then compares or
 * verifies the result. The run loop in `Rebuild::run` emits bytes in package order, because both
 * the check's hash and the partial file take them as one stream. Fetched bytes, and copied ones
 * when there is a check, pass through `take`, which feeds the check before the file; without a
 * check, copies go through `copy_unseen`. The members share `refusal`, which holds the text of a
 * stop by the check or the file, while the bool results say just that there was one.
 * `verify_rebuilt` comes after a successful run.
 */
#include "fetch/rebuild.h"

#include <algorithm>
#include <deque>

#include "core/executor.h"

namespace velmora::logic::delta_plan {

namespace {

using Take = http::RangeReader::Take;

// Bytes are copied, written and reported in pieces of this size.
constexpr std::size_t kPiece = std::size_t{64} << 10;

// Bytes copied from the old archive by the system are reported in pieces of this size.
constexpr std::uint64_t kCopyPiece = std::uint64_t{8} << 20;

// Copies `run` from the old archive into `put`.
Outcome<void> copy_run(const platform::File& old, const Run& run, const Take& put) {
  // One buffer of 1 MiB serves the whole run: 2.5 MiB is read as 1, 1 and 0.5 MiB, and `put` cuts
  // each into its own smaller pieces. `run.from` must be set, since it is dereferenced below.
  Bytes buffer(std::size_t{1} << 20);
  std::uint64_t done = 0;
  while (done < run.length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(run.length - done, buffer.size()));
    auto count = old.read_at(*run.from + done, std::span(buffer.data(), want));
    if (!count) return failed("an archive cannot be read: " + count.error().message());
    // A read may give fewer bytes than wanted, and the loop goes on from what came. Zero bytes
    // must end it, since `done` would then never grow.
    if (*count == 0) return failed("an archive is shorter than its directory says");
    // The empty text is a marker: `put` has left the reason in `refusal`, which `run` prefers over
    // this error.
    if (!put(std::span(buffer.data(), *count))) return failed("");
    done += *count;
  }
  return {};
}

}  // namespace

// The check sees the piece first, so bytes it refuses never reach the partial file. A false return
// leaves the reason in `refusal`.
bool Rebuild::take(std::span<const std::uint8_t> piece) {
  if (check != nullptr) {
    if (auto added = check->add(piece); !added) {
      refusal = std::move(added.error().reason);
      return false;
    }
  }
  if (auto written = part.write(piece); !written) {
    refusal = Error(std::move(written.error())).message();
    return false;
  }
  // This is the member, not the write's result above, whose scope ended with its `if`. It counts
  // bytes the partial file accepted, so a refused piece is not reported as progress.
  written += piece.size();
  progress(http::Progress{.downloaded = written, .total = size});
  return true;
}

bool Rebuild::put_out() {
  auto written = part.put_out();
  if (written) return true;
  refusal = Error(std::move(written.error())).message();
  return false;
}

// Cuts the bytes into pieces of 64 KiB: 150 KiB goes in as 64, 64 and 22. The file's memory is
// written out as soon as it is full, before the next piece is taken. Bytes may remain in memory on
// return; the flush in `verify_rebuilt` writes them.
bool Rebuild::put(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    if (!take(bytes.subspan(at, std::min(kPiece, bytes.size() - at)))) return false;
    if (part.full() && !put_out()) return false;
  }
  return true;
}

// The task moves to the blocking pool just when the memory is full, not for each piece. `bytes` is
// a view, so the caller must keep what it points to alive until this has been awaited.
asio::awaitable<bool> Rebuild::put_from_task(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    if (!take(bytes.subspan(at, std::min(kPiece, bytes.size() - at)))) co_return false;
    if (part.full() && !co_await core::run_blocking([this] { return put_out(); })) {
      co_return false;
    }
  }
  co_return true;
}

// Copies from file to file in steps of 8 MiB, so a run of 20 MiB reports progress after 8, 16 and
// 20. As nothing here reaches `check`, using this with a check would leave its hash and count
// short.
Outcome<void> Rebuild::copy_unseen(const platform::File& old, const Run& run) {
  for (std::uint64_t done = 0; done < run.length;) {
    const std::uint64_t piece = std::min<std::uint64_t>(run.length - done, kCopyPiece);
    if (auto copied = part.copy(old, *run.from + done, piece); !copied) {
      refusal = copied.error().message();
      return failed(refusal);
    }
    done += piece;
    written += piece;
    progress(http::Progress{.downloaded = written, .total = size});
  }
  return {};
}

asio::awaitable<Outcome<void>> Rebuild::run(http::RangeReader& remote, const platform::File& old,
                                            const std::vector<Candidate>& copies,
                                            const Ending& ending, std::uint64_t merge_gap) {
  if (auto started = co_await core::run_blocking([this] { return part.start(0, {}, size); });
      !started) {
    co_return failed(Error(std::move(started.error())).message());
  }
  if (check != nullptr) {
    // The whole size is held against the signed one before any run is copied or fetched, so a
    // package declared too long stops here.
    if (auto seen = check->head(200, size); !seen) co_return failed(std::move(seen.error().reason));
  }
  const Take take = [this](std::span<const std::uint8_t> bytes) { return put(bytes); };
  const std::vector<Run> runs =
      planned != nullptr ? *planned : plan_runs(copies, ending.directory.offset, merge_gap);
  // The fetched runs in pieces, fetched several at once ahead of the rebuild, which takes them
  // in order; what the end fetched first holds is taken from there.
  std::vector<http::RangeReader::Span> pieces;
  // This list and the loop that uses it must walk the runs in the same order with the same
  // `fetched_part`, because the pieces in `ahead` carry no offsets and are matched by position
  // alone.
  for (const Run& run : runs) {
    const std::uint64_t fetched = run.from ? 0 : fetched_part(run, ending.offset);
    for (std::uint64_t at = 0; at < fetched; at += kFetchPiece) {
      pieces.push_back({run.offset + at, std::min(kFetchPiece, fetched - at)});
    }
  }
  std::size_t asked = 0;
  std::deque<Bytes> ahead;
  for (const Run& run : runs) {
    if (run.from) {
      auto done = co_await core::run_blocking(
          [&] { return check == nullptr ? copy_unseen(old, run) : copy_run(old, run, take); });
      if (!done) co_return failed(refusal.empty() ? std::move(done.error()) : refusal);
      // Counts the bytes that came from the old archive, apart from `written`, which counts these
      // and the fetched ones.
      copied += run.length;
      continue;
    }
    const std::uint64_t fetched = fetched_part(run, ending.offset);
    for (std::uint64_t at = 0; at < fetched;) {
      if (ahead.empty()) {
        // A batch may reach past the current run into later ones, and what is left waits in
        // `ahead` for them. If the limit were 4 and there were 10 pieces, the batches would be 4,
        // 4 and 2.
        const std::size_t count = std::min(http::RangeReader::kMostAtOnce, pieces.size() - asked);
        auto fetched = co_await remote.fetch_together(std::span(pieces).subspan(asked, count));
        if (!fetched) co_return failed(std::move(fetched.error()));
        asked += count;
        for (Bytes& bytes : *fetched) ahead.push_back(std::move(bytes));
      }
      const Bytes piece = std::move(ahead.front());
      ahead.pop_front();
      if (!co_await put_from_task(piece)) co_return failed(refusal);
      at += piece.size();
    }
    // The tail of a run may lie in the ending already held. For a run at 700 of length 200 with
    // `fetched` at 100, the last 100 bytes are taken from the ending at 800.
    if (fetched < run.length) {
      const auto rest =
          ending.from(run.offset + fetched).first(static_cast<std::size_t>(run.length - fetched));
      if (!co_await put_from_task(rest)) co_return failed(refusal);
    }
  }
  // The runs planned here stop at the directory's offset, so the directory and what follows it are
  // added last.
  if (!co_await put_from_task(ending.from_directory())) co_return failed(refusal);
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<void>> verify_rebuilt(PartFile& part, PackageCheck* check,
                                              const Ending& ending, std::uint64_t size) {
  // The flush must come first: the comparison below reads the file again through its path and
  // would miss bytes still in memory.
  if (auto flushed = co_await core::run_blocking([&part] { return part.flush(); }); !flushed) {
    co_return failed(flushed.error().message());
  }
  if (check != nullptr) {
    if (auto verified = check->finish(); !verified) co_return failed(verified.error().reason);
    co_return Outcome<void>{};
  }
  auto written_back = co_await core::run_blocking([&]() -> Outcome<Bytes> {
    auto file = platform::File::open_read(part.path(), platform::FinalLink::NotFollowed);
    if (!file) return failed("the rebuilt package cannot be read: " + file.error().message());
    return read_exact(*file, ending.directory.offset, size - ending.directory.offset);
  });
  const std::span<const std::uint8_t> fetched = ending.from_directory();
  // A failed read gives the same refusal as different bytes. The four-iterator form also compares
  // lengths: with a size of 1000 and a directory at 900, both sides must hold 100 bytes.
  if (!written_back ||
      !std::equal(written_back->begin(), written_back->end(), fetched.begin(), fetched.end())) {
    co_return failed("the rebuilt package's central directory differs from the server's");
  }
  co_return Outcome<void>{};
}

}  // namespace velmora::logic::delta_plan
