/*
 * Moves one transfer's bytes from curl's callbacks to a waiting reader and decides when a transfer
 * has to end. Header and body callbacks publish the head and queue the body under `mutex`; each
 * such step, and the end of the transfer, checks whether the registered waiter can now go on. A
 * full queue pauses curl instead of growing. The progress callback ends a transfer that is too
 * slow or too late, and leaves the reason for `finish` to report.
 */
#include "transport/transfer.h"

#include <cstdio>
#include <span>
#include <utility>

namespace velmora::logic::http::detail {

bool Transfer::ready(std::size_t wanted, std::optional<Clock::time_point> until,
                     Clock::time_point now) const {
  if (finished) return true;
  if (wanted == 0) return head_done;
  if (body.size() >= wanted) return true;
  if (until && now >= *until) return true;
  // Only the oldest queued bytes need checking, since arrivals are stored in time order.
  return !arrivals.empty() && now >= arrivals.front().second + kLongestHold;
}

// Each arrival holds the body offset where its delivery ends. After deliveries of 100 and 50 bytes
// (ends 100 and 150), taking 120 drops the first entry and keeps the second, because 30 of its
// bytes are still queued with that arrival time.
std::pair<std::size_t, Clock::time_point> Transfer::take(std::span<std::uint8_t> out) {
  const Clock::time_point first = arrivals.empty() ? Clock::now() : arrivals.front().second;
  const std::size_t n = body.pop(out);
  taken += n;
  while (!arrivals.empty() && arrivals.front().first <= taken) arrivals.pop_front();
  return {n, first};
}

std::function<void()> Transfer::take_waiter_if_ready(Clock::time_point now) {
  // The exchange empties `waiter`, so one wait is woken at most once.
  if (waiter && ready(want, hold_until, now)) return std::exchange(waiter, nullptr);
  return nullptr;
}

std::optional<Clock::time_point> Transfer::next_deadline() const {
  if (!waiter || want == 0) return std::nullopt;
  std::optional<Clock::time_point> next = hold_until;
  if (!arrivals.empty()) {
    const Clock::time_point aged = arrivals.front().second + kLongestHold;
    // The earlier time wins: with a hold until 200 ms and bytes that arrived at 30 ms, the answer
    // is 80 ms.
    if (!next || aged < *next) next = aged;
  }
  return next;
}

bool transient_failure(CURLcode code, bool stalled) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    case CURLE_ABORTED_BY_CALLBACK:
      return stalled;
    default:
      return false;
  }
}

void Transfer::end_of_head() {
  long code = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return;  // an interim answer (100 Continue); the final head follows
  curl_off_t declared = -1;
  curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (head_seen) return;  // the trailer of a chunked body
  head_seen = true;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : kKeptHeaders) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy.get(), name, 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
      kept.emplace_back(name, header->value);
    }
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex);
    head_done = true;
    headers = std::move(kept);
    status = code;
    if (declared >= 0) length = static_cast<std::uint64_t>(declared);
    wake = take_waiter_if_ready();
  }
  // Called after the lock is released, so that the woken code can take `mutex` itself.
  if (wake) wake();
}

bool Transfer::deliver(const std::uint8_t* data, std::size_t n) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex);
    // An empty queue accepts a delivery of any size; otherwise one larger than the limit could
    // never get in. A refused delivery is not counted in `delivered`, because curl hands the same
    // bytes over again once resumed.
    if (!body.empty() && body.size() + n > kQueueLimit) {
      paused = true;
      return false;
    }
    body.push(std::span(data, n));
    delivered += n;
    arrivals.emplace_back(delivered, Clock::now());
    wake = take_waiter_if_ready();
  }
  if (wake) wake();
  return true;
}

void Transfer::finish(CURLcode code, std::string text) {
  if (stalled && code == CURLE_ABORTED_BY_CALLBACK) text = stall_text;
  if (text.empty() && code != CURLE_OK) text = error[0] != '\0' ? error : curl_easy_strerror(code);
  long code_seen = 0;
  if (easy) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code_seen);
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex);
    finished = true;
    result = code;
    failure = std::move(text);
    // A missed deadline sets both `stalled` and `overdue`, so it is not transient; a stall or a
    // missed floor sets only `stalled`, so it is.
    transient = transient_failure(code, stalled && !overdue);
    if (code == CURLE_OK && !head_done) {
      head_done = true;
      status = code_seen;
    }
    wake = take_waiter_if_ready();
  }
  if (wake) wake();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  const std::size_t n = size * count;
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  static_cast<Transfer*>(user)->arrived += n;
  // curl passes one complete header line per call, so a bare line ending marks the end of a header
  // block.
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
    static_cast<Transfer*>(user)->end_of_head();
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  transfer->last_activity = Clock::now();
  transfer->arrived += n;
  if (!transfer->head_seen) transfer->end_of_head();
  if (!transfer->deliver(reinterpret_cast<const std::uint8_t*>(data), n)) {
    return CURL_WRITEFUNC_PAUSE;
  }
  return n;
}

namespace {

std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(duration).count());
  return text;
}

// Why `transfer` must end at `now`; empty while it may go on.
std::string why_ended(Transfer& transfer, Clock::time_point now) {
  // The stall test comes before the deadline test: when both hold, `overdue` stays false and the
  // failure counts as transient.
  if (now - transfer.last_activity >= transfer.stall_limit) {
    return "No data received for " + seconds_text(transfer.stall_limit) + " s " +
           (transfer.head_seen ? "in the middle of the body" : "while waiting for the response");
  }
  if (transfer.deadline && now >= *transfer.deadline) {
    transfer.overdue = true;
    return "The whole answer did not arrive within " + seconds_text(transfer.deadline_limit) + " s";
  }
  if (transfer.floor_bytes > 0 && now - transfer.window_start >= transfer.floor_window) {
    // Windows follow one another without overlap. With a floor of 1000 and 5000 bytes at the
    // window's start, 5900 now ends the transfer, while 6000 opens a new window counted from 6000.
    if (transfer.arrived - transfer.window_arrived < transfer.floor_bytes) {
      return "Fewer than " + std::to_string(transfer.floor_bytes) + " bytes arrived in " +
             seconds_text(transfer.floor_window) + " s " +
             (transfer.head_seen ? "in the middle of the body" : "while waiting for the response");
    }
    transfer.window_start = now;
    transfer.window_arrived = transfer.arrived;
  }
  return {};
}

}  // namespace

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  bool paused = false;
  {
    std::lock_guard lock(transfer->mutex);
    paused = transfer->paused;
  }
  if (paused) {
    // A transfer paused because the reader is behind is neither stalled nor slow.
    transfer->last_activity = now;
    transfer->window_start = now;
    transfer->window_arrived = transfer->arrived;
  }
  // Paused time still counts towards the deadline, which the block above leaves unchanged.
  std::string why = why_ended(*transfer, now);
  if (why.empty()) return 0;
  transfer->stalled = true;
  transfer->stall_text = std::move(why);
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

}  // namespace velmora::logic::http::detail
