/*
 * Sends GET requests through libcurl and hands their answers to coroutines. `Client::get` finds
 * the proxy, sets up a transfer, gives it to the engine and waits for the head; the `Response` it
 * returns then draws the body from the same transfer, with `text` and `json` built on `read`. Task
 * and engine share the transfer's state under its mutex, which is let go before a coroutine waits.
 * A response also shares ownership of the engine and removes a transfer still running when it
 * goes.
 */
#include "transport/client.h"

#include <curl/curl.h>

#include <asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "core/executor.h"
#include "platform/socket.h"
#include "transport/engine.h"
#include "transport/transfer.h"

namespace velmora::logic::http {

// The libcurl version is asked of the library at run time, so it is that of the library loaded,
// not of the headers compiled against.
std::string user_agent() {
  return std::string("velmora-updater/") + VELMORA_VERSION + " libcurl/" +
         curl_version_info(CURLVERSION_NOW)->version;
}

namespace {

#ifndef _WIN32
// Every socket is close-on-exec, so that no program started later holds a connection.
curl_socket_t open_socket(void* /*data*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return platform::open_socket_not_inherited(address->family, address->socktype, address->protocol);
}
#endif

// Builds the easy handle for one request and returns an empty string, or the description of what
// failed. curl gets raw pointers into `transfer` (error buffer, callback data, header list), so
// the transfer must stay where it is while the handle is in use.
std::string configure(detail::Transfer& transfer, const std::string& url,
                      const std::vector<std::string>& headers, const Client::Options& options,
                      const platform::ProxyRoute& route) {
  transfer.easy.reset(curl_easy_init());
  if (!transfer.easy) return "Failed to create a transfer";
  CURL* easy = transfer.easy.get();
  const std::string agent = user_agent();
  CURLcode code = CURLE_OK;
  // After the first failure the remaining options are skipped and that code is kept for the end.
  // curl_easy_setopt is variadic and does not convert to the type an option expects, so numbers
  // must arrive as `long`, hence the casts and the `L` suffixes.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, transfer.error);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  switch (route.kind) {
    case platform::ProxyRoute::Kind::Library:
      break;  // libcurl's environment variables decide
    case platform::ProxyRoute::Kind::Direct:
      set(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
      break;
    case platform::ProxyRoute::Kind::Proxy:
      set(CURLOPT_PROXY, route.proxy.c_str());
      set(CURLOPT_NOPROXY, "");  // the settings have bypassed what they bypass
      break;
  }
#ifndef _WIN32
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
#endif
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_USERAGENT, agent.c_str());
  set(CURLOPT_BUFFERSIZE, detail::kReceiveBufferSize);
  set(CURLOPT_HEADERFUNCTION, &detail::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &detail::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // HTTP/2 where a server offers it over TLS; requests under way at once then share one
  // connection rather than each opening its own (over plain HTTP, which stays HTTP/1.1, each
  // has its own at once).
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (url.starts_with("https://")) set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &detail::on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  transfer.stall_limit = options.stall_limit;
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  for (const std::string& header : headers) {
    curl_slist* list = curl_slist_append(transfer.request_headers.get(), header.c_str());
    if (list == nullptr) return "Failed to add a request header";
    // curl_slist_append returns the same head once the list has one, so resetting to it directly
    // would free the list in use. When it fails, the old list is still owned here and is freed
    // with the transfer.
    static_cast<void>(transfer.request_headers.release());
    transfer.request_headers.reset(list);
  }
  if (transfer.request_headers) set(CURLOPT_HTTPHEADER, transfer.request_headers.get());
  if (code != CURLE_OK) return curl_easy_strerror(code);
  return {};
}

}  // namespace

Response::Response(std::shared_ptr<detail::Transfer> transfer,
                   std::shared_ptr<detail::Engine> engine)
    : transfer_(std::move(transfer)), engine_(std::move(engine)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced, since it needs the old transfer and its engine.
    release();
    transfer_ = std::move(other.transfer_);
    engine_ = std::move(other.engine_);
  }
  return *this;
}

Response::~Response() {
  release();
}

// Does nothing when the response was moved from. The lock is let go before the engine is called,
// so `remove` does not run under it.
void Response::release() {
  if (!transfer_) return;
  bool running = false;
  {
    std::lock_guard lock(transfer_->mutex);
    running = !transfer_->finished;
  }
  if (running) engine_->remove(transfer_);
  transfer_.reset();
}

long Response::status() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->status;
}

std::optional<std::uint64_t> Response::content_length() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->length;
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::lock_guard lock(transfer_->mutex);
  for (const auto& [kept, value] : transfer_->headers) {
    if (kept == name) return value;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::size_t, platform::IoError>> Response::read(
    std::span<std::uint8_t> buffer) {
  detail::Transfer& transfer = *transfer_;
  std::size_t filled = 0;
  // When the first of the bytes in `buffer` arrived.
  std::optional<detail::Clock::time_point> held_since;
  // Each pass takes what is queued and decides afresh whether to return, so a wake-up that comes
  // early only costs another pass.
  for (;;) {
    bool resume = false;
    bool done = false;
    std::optional<detail::Clock::time_point> hold_until;
    {
      std::lock_guard lock(transfer.mutex);
      const auto [count, arrived] = transfer.take(buffer.subspan(filled));
      if (count > 0 && filled == 0) held_since = arrived;
      filled += count;
      // Asks for more only once the queue is down to half its limit, so that a paused transfer is
      // not resumed after each small read; the flag keeps later passes from asking again.
      if (transfer.paused && !transfer.resume_requested &&
          transfer.body.size() <= detail::kQueueLimit / 2) {
        transfer.resume_requested = true;
        resume = true;
      }
      // Bytes that arrived before a failure are still handed out, so that they can be kept;
      // the failure is the answer of the next read.
      if (filled == 0 && transfer.finished && transfer.result != CURLE_OK) {
        co_return std::unexpected(platform::IoError::custom(
            transfer.transient ? platform::ErrorKind::ConnectionReset : platform::ErrorKind::Other,
            transfer.failure));
      }
      // The end of the body is the case of a finished transfer with nothing filled and no error: 0
      // is returned.
      done = filled == buffer.size() || transfer.finished;
      // Bytes that have waited long enough go out as they are.
      if (held_since) {
        hold_until = *held_since + detail::kLongestHold;
        done = done || detail::Clock::now() >= *hold_until;
      }
    }
    if (resume) engine_->resume(transfer_);
    if (done) co_return filled;
    co_await detail::async_wait_ready(transfer, detail::kWakeThreshold, hold_until,
                                      asio::use_awaitable);
  }
}

std::expected<nlohmann::json, std::string> parse_json(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

asio::awaitable<std::expected<nlohmann::json, std::string>> Response::json(std::uint64_t limit) {
  auto body = co_await text(limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_json(*body);
}

asio::awaitable<std::expected<std::string, std::string>> Response::text(std::uint64_t limit) {
  std::string text;
  std::vector<std::uint8_t> chunk(detail::kWakeThreshold);
  for (;;) {
    auto count = co_await read(chunk);
    if (!count) co_return std::unexpected(count.error().message());
    if (*count == 0) break;
    // The subtraction cannot wrap, as `text` never grows beyond `limit`, whereas a sum could
    // overflow. With a limit of 10 and 8 bytes held, 2 more pass and 3 are refused.
    if (*count > limit - text.size()) {
      co_return std::unexpected("the answer is longer than " + std::to_string(limit) + " bytes");
    }
    text.append(reinterpret_cast<const char*>(chunk.data()), *count);
  }
  co_return text;
}

Client& Client::shared() {
  // Never destroyed: transfers may still be running while the process ends.
  static Client* client = new Client();
  return *client;
}

Client::Client() : Client(Options{}) {}

Client::Client(Options options)
    : options_(std::move(options)), engine_(std::make_shared<detail::Engine>()) {}

Client::~Client() = default;

asio::awaitable<std::expected<Response, RequestError>> Client::get(std::string url,
                                                                   std::vector<std::string> headers,
                                                                   Bounds bounds) {
  // Known at once, except on Windows the first time a host is asked for: a proxy script or
  // automatic detection may take a while, so the settings are read off the task's thread.
  std::optional<platform::ProxyRoute> route = proxies_.known(url);
  if (!route) {
    // The references stay valid during the wait, because `url` lives in the coroutine's frame and
    // the client must outlive its tasks.
    auto look_up = [&proxies = proxies_, &url] { return proxies.look_up(url); };
    route = co_await core::run_blocking(look_up);
  }
  auto transfer = std::make_shared<detail::Transfer>();
  if (std::string failure = configure(*transfer, url, headers, options_, *route);
      !failure.empty()) {
    co_return std::unexpected(RequestError{std::move(failure)});
  }
  // The deadline counts from here, so time spent looking up the proxy is not part of it.
  if (bounds.deadline) {
    transfer->deadline_limit = *bounds.deadline;
    transfer->deadline = detail::Clock::now() + *bounds.deadline;
  }
  transfer->floor_bytes = bounds.floor_bytes;
  transfer->floor_window = bounds.floor_window;
  transfer->window_start = detail::Clock::now();
  // From here on the engine's thread may touch the transfer, so its settings are made before this,
  // without the lock.
  engine_->add(transfer);
  // Made before the wait, so that leaving early, even by an exception, ends the transfer through
  // the destructor.
  Response response(transfer, engine_);
  for (;;) {
    {
      std::lock_guard lock(transfer->mutex);
      // Looked at before `finished`: a short answer already complete, or a failure after the head,
      // still gives a response, and `read` then reports the failure.
      if (transfer->head_done) break;
      if (transfer->finished) {
        co_return std::unexpected(RequestError{transfer->failure, transfer->transient});
      }
    }
    co_await detail::async_wait_ready(*transfer, 0, std::nullopt, asio::use_awaitable);
  }
  co_return std::move(response);
}

}  // namespace velmora::logic::http
