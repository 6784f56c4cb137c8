#pragma once

// One GET as the client's thread and the reading task share it: the curl handle, curl's
// callbacks, the queue of received body bytes, and the wait of a task for the next bytes.

#include <curl/curl.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transport/byte_queue.h"

namespace velmora::logic::http::detail {

// Received body bytes wait in a queue of the transfer until the reader takes them. Above this
// size the transfer pauses, and it resumes once the reader has taken the queue down to half of it,
// so a body never sits in memory twice.
inline constexpr std::size_t kQueueLimit = std::size_t{1} << 20;
// A waiting reader is woken once this many bytes have arrived (or the body has ended), whatever
// it asked for: a small read does not cost a thread switch per delivery, and a large read never
// waits for a transfer paused by a full queue.
inline constexpr std::size_t kWakeThreshold = std::size_t{64} << 10;
static_assert(kWakeThreshold <= kQueueLimit / 2);
// The size of curl's receive buffer: fewer, larger deliveries into the queue.
inline constexpr long kReceiveBufferSize = 128L << 10;
// On a slow link the batch never fills: bytes that have waited this long since they arrived are
// handed to the reader as they are, so progress shows what has come.
inline constexpr std::chrono::milliseconds kLongestHold{50};

using Clock = std::chrono::steady_clock;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
/// A curl easy handle with one owner.
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
/// A curl list of request headers with one owner.
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

/// The response headers that a transfer keeps for its reader: the validators and the range of a
/// resumed body.
inline constexpr const char* kKeptHeaders[] = {"ETag", "Last-Modified", "Content-Range"};

/// Whether a transfer that ended with `code` may succeed when it is tried again: the connection
/// could not be made or broke, the server sent nothing or less than it declared, or nothing came
/// for the stall limit (`stalled`).
bool transient_failure(CURLcode code, bool stalled);

/// One GET: the curl handle, and what the client's thread has received for the reader.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Set before the transfer starts, then used by the client's thread only.
  EasyHandle easy;
  HeaderList request_headers;
  char error[CURL_ERROR_SIZE] = {};
  bool head_seen = false;  // the client's thread has handed out the head
  // A transfer that receives no byte for this long ends (paused time aside).
  std::chrono::milliseconds stall_limit{60'000};
  Clock::time_point last_activity = Clock::now();
  // The whole answer must have arrived by `deadline` (`deadline_limit` after the start); none: it
  // may take as long as it keeps coming.
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds deadline_limit{0};
  // At least `floor_bytes` (of head and body as they come over the connection, before decoding)
  // must arrive in every `floor_window` (paused time aside); 0: no floor.
  std::uint64_t floor_bytes = 0;
  std::chrono::milliseconds floor_window{0};
  Clock::time_point window_start = Clock::now();
  std::uint64_t arrived = 0;         // bytes of head and body so far
  std::uint64_t window_arrived = 0;  // `arrived` at `window_start`
  // Ended by the progress callback: nothing for the stall limit, the deadline passed, or too few
  // bytes in a window; `stall_text` says which.
  bool stalled = false;
  bool overdue = false;  // the deadline passed: trying the same server again would be as slow
  std::string stall_text;

  std::mutex mutex;
  // Guarded by `mutex`.
  bool head_done = false;
  long status = 0;
  std::optional<std::uint64_t> length;
  // The kept headers of the answer, by their names in `kKeptHeaders`.
  std::vector<std::pair<std::string, std::string>> headers;
  ByteQueue body;
  // Arrival times of the queued bytes: (body offset at the end of a delivery, its time).
  std::deque<std::pair<std::uint64_t, Clock::time_point>> arrivals;
  std::uint64_t delivered = 0;
  std::uint64_t taken = 0;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string failure;
  bool transient = false;  // the failure may pass when the transfer is tried again
  bool paused = false;
  bool resume_requested = false;
  // The reader waiting for this transfer: for the head when `want` is 0, else for `want` bytes,
  // or until `hold_until` when it holds bytes already, or until queued bytes have waited
  // `kLongestHold`.
  std::function<void()> waiter;
  std::size_t want = 0;
  std::optional<Clock::time_point> hold_until;
  // Wakes the client's thread, so that it looks at a new deadline; set before the transfer starts.
  std::function<void()> nudge_engine;

  /// Under `mutex`: whether a reader waiting for `wanted` bytes (0: the head) may go on at `now`.
  bool ready(std::size_t wanted, std::optional<Clock::time_point> until,
             Clock::time_point now) const;

  /// Under `mutex`: moves queued bytes into `out`; returns how many, and the arrival time of the
  /// first of them.
  std::pair<std::size_t, Clock::time_point> take(std::span<std::uint8_t> out);

  /// Under `mutex`: the waiter to wake when its condition holds at `now`.
  std::function<void()> take_waiter_if_ready(Clock::time_point now = Clock::now());

  /// Under `mutex`: when a waiter that is not ready yet must be looked at again; none when only
  /// new bytes or the end can wake it.
  std::optional<Clock::time_point> next_deadline() const;

  /// On the client's thread, at the blank line that ends a header block.
  void end_of_head();

  /// On the client's thread, with decoded body bytes. False asks curl to pause.
  bool deliver(const std::uint8_t* data, std::size_t n);

  /// When the transfer has ended, successfully or not; `text` describes a failure (curl's error
  /// buffer or its description of `code` when empty).
  void finish(CURLcode code, std::string text = {});
};

/// curl's header callback: notes the end of each header block.
size_t on_header(char* data, size_t size, size_t count, void* user);
/// curl's write callback: queues body bytes, pausing the transfer when the queue is full.
size_t on_body(char* data, size_t size, size_t count, void* user);
/// curl's progress callback: ends a transfer that has received nothing for its stall limit, whose
/// deadline has passed, or that received less than its floor in a window.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

/// Suspends the awaiting task until `transfer.ready(want)`; the client's thread resumes it on the
/// task's own executor.
template <class Token>
auto async_wait_ready(Transfer& transfer, std::size_t want,
                      std::optional<Clock::time_point> hold_until, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&transfer, want, hold_until](auto handler) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> wake = [executor, shared]() {
          asio::post(executor, [shared]() { std::move (*shared)(); });
        };
        // Once the waiter is set, the client's thread may wake it and the coroutine go on, on
        // another thread, before this returns: the coroutine may then have ended this call
        // (whose captures live in its frame) and the transfer with it. Nothing of either is
        // touched after the lock is let go.
        bool ready = false;
        std::function<void()> nudge;
        {
          std::lock_guard lock(transfer.mutex);
          ready = transfer.ready(want, hold_until, Clock::now());
          if (!ready) {
            transfer.waiter = std::move(wake);
            transfer.want = want;
            transfer.hold_until = hold_until;
            // The client's thread may be asleep for a second: it must see the new deadline.
            if (transfer.next_deadline()) nudge = transfer.nudge_engine;
          }
        }
        if (ready) {
          // Moved from above only when not ready.
          wake();  // NOLINT(bugprone-use-after-move)
        } else if (nudge) {
          nudge();
        }
      },
      token);
}

}  // namespace velmora::logic::http::detail
