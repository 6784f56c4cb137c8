#pragma once

// One GET as the client's thread and the reading task share it: the curl handle, curl's
// callbacks, the queue of received body bytes, and the wait of a task for the next bytes.

#include <curl/curl.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logic/http/byte_queue.h"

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

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
/// A curl easy handle with one owner.
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

/// One GET: the curl handle, and what the client's thread has received for the reader.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Set before the transfer starts, then used by the client's thread only.
  EasyHandle easy;
  char error[CURL_ERROR_SIZE] = {};
  bool head_seen = false;  // the client's thread has handed out the head

  std::mutex mutex;
  // Guarded by `mutex`.
  bool head_done = false;
  long status = 0;
  std::optional<std::uint64_t> length;
  ByteQueue body;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string failure;
  bool paused = false;
  bool resume_requested = false;
  // The reader waiting for this transfer: for the head when `want` is 0, else for `want` bytes.
  std::function<void()> waiter;
  std::size_t want = 0;

  /// Under `mutex`: whether a reader waiting for `wanted` bytes (0: the head) may go on.
  bool ready(std::size_t wanted) const {
    return finished || (wanted == 0 ? head_done : body.size() >= wanted);
  }

  /// Under `mutex`: the waiter to wake when its condition now holds.
  std::function<void()> take_waiter_if_ready();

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

/// Suspends the awaiting task until `transfer.ready(want)`; the client's thread resumes it on the
/// task's own executor.
template <class Token>
auto async_wait_ready(Transfer& transfer, std::size_t want, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&transfer, want](auto handler) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> wake = [executor, shared]() {
          asio::post(executor, [shared]() { std::move (*shared)(); });
        };
        {
          std::lock_guard lock(transfer.mutex);
          if (!transfer.ready(want)) {
            transfer.waiter = std::move(wake);
            transfer.want = want;
            return;
          }
        }
        wake();
      },
      token);
}

}  // namespace velmora::logic::http::detail
