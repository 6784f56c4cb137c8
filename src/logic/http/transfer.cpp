#include "logic/http/transfer.h"

#include <span>
#include <utility>

namespace velmora::logic::http::detail {

std::function<void()> Transfer::take_waiter_if_ready() {
  if (waiter && ready(want)) return std::exchange(waiter, nullptr);
  return nullptr;
}

void Transfer::end_of_head() {
  long code = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return;  // an interim answer (100 Continue); the final head follows
  curl_off_t declared = -1;
  curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (head_seen) return;  // the trailer of a chunked body
  head_seen = true;
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex);
    head_done = true;
    status = code;
    if (declared >= 0) length = static_cast<std::uint64_t>(declared);
    wake = take_waiter_if_ready();
  }
  if (wake) wake();
}

bool Transfer::deliver(const std::uint8_t* data, std::size_t n) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex);
    if (!body.empty() && body.size() + n > kQueueLimit) {
      paused = true;
      return false;
    }
    body.push(std::span(data, n));
    wake = take_waiter_if_ready();
  }
  if (wake) wake();
  return true;
}

void Transfer::finish(CURLcode code, std::string text) {
  if (text.empty() && code != CURLE_OK) text = error[0] != '\0' ? error : curl_easy_strerror(code);
  long code_seen = 0;
  if (easy) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code_seen);
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex);
    finished = true;
    result = code;
    failure = std::move(text);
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
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
    static_cast<Transfer*>(user)->end_of_head();
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!transfer->head_seen) transfer->end_of_head();
  if (!transfer->deliver(reinterpret_cast<const std::uint8_t*>(data), n)) {
    return CURL_WRITEFUNC_PAUSE;
  }
  return n;
}

}  // namespace velmora::logic::http::detail
