#include "logic/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/fatal.h"

namespace velmora::logic::http {

namespace {

// Received body bytes wait in a queue of the transfer until the reader takes them. Above this
// size the transfer pauses, and it resumes once the reader has taken the queue down to half of it,
// so a body never sits in memory twice.
constexpr std::size_t kQueueLimit = std::size_t{1} << 20;
// A waiting reader is woken once this many bytes have arrived (or the body has ended), whatever
// it asked for: a small read does not cost a thread switch per delivery, and a large read never
// waits for a transfer paused by a full queue.
constexpr std::size_t kWakeThreshold = std::size_t{64} << 10;
static_assert(kWakeThreshold <= kQueueLimit / 2);
// The size of curl's receive buffer: fewer, larger deliveries into the queue.
constexpr long kReceiveBufferSize = 128L << 10;

/// A first-in first-out queue of bytes in a ring buffer that grows when needed.
class ByteQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push(const std::uint8_t* data, std::size_t n) {
    if (size_ + n > storage_.size()) grow(size_ + n);
    const std::size_t capacity = storage_.size();
    const std::size_t tail = (head_ + size_) % capacity;
    const std::size_t first = std::min(n, capacity - tail);
    std::memcpy(storage_.data() + tail, data, first);
    std::memcpy(storage_.data(), data + first, n - first);
    size_ += n;
  }

  std::size_t pop(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    const std::size_t capacity = storage_.size();
    const std::size_t first = std::min(n, capacity - head_);
    std::memcpy(out.data(), storage_.data() + head_, first);
    std::memcpy(out.data() + first, storage_.data(), n - first);
    head_ = (head_ + n) % capacity;
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

 private:
  void grow(std::size_t needed) {
    std::vector<std::uint8_t> bigger(
        std::max({needed, storage_.size() * 2, std::size_t{64} << 10}));
    const std::size_t kept = size_;
    pop(bigger);
    storage_.swap(bigger);
    head_ = 0;
    size_ = kept;
  }

  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

namespace detail {

/// One GET: the curl handle, and what the client's thread has received for the reader.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Set before the transfer starts, then used by the client's thread only.
  CURL* easy = nullptr;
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

  bool ready(std::size_t wanted) const {
    return finished || (wanted == 0 ? head_done : body.size() >= wanted);
  }

  /// Under `mutex`: the waiter to wake when its condition now holds.
  std::function<void()> take_waiter_if_ready() {
    if (waiter && ready(want)) return std::exchange(waiter, nullptr);
    return nullptr;
  }

  // Called on the client's thread at the blank line that ends a header block.
  void end_of_head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return;  // an interim answer (100 Continue); the final head follows
    curl_off_t declared = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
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

  // Called on the client's thread with decoded body bytes. False asks curl to pause.
  bool deliver(const std::uint8_t* data, std::size_t n) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      if (!body.empty() && body.size() + n > kQueueLimit) {
        paused = true;
        return false;
      }
      body.push(data, n);
      wake = take_waiter_if_ready();
    }
    if (wake) wake();
    return true;
  }

  // Called when the transfer has ended, successfully or not.
  void finish(CURLcode code, std::string text = {}) {
    if (text.empty() && code != CURLE_OK)
      text = error[0] != '\0' ? error : curl_easy_strerror(code);
    long code_seen = 0;
    if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code_seen);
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
};

namespace {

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

}  // namespace

/// The client's own thread and the curl multi handle that it drives.
class Engine {
 public:
  Engine() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    if (multi_ == nullptr) support::fatal("Failed to create the HTTP client");
    thread_ = std::thread([this] { run(); });
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->finish(CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
    }
    for (auto& command : commands_) {
      if (command.op == Op::Add) {
        command.transfer->finish(CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
      }
    }
    curl_multi_cleanup(multi_);
  }

  void add(std::shared_ptr<Transfer> transfer) { submit({Op::Add, std::move(transfer)}); }
  void remove(std::shared_ptr<Transfer> transfer) { submit({Op::Remove, std::move(transfer)}); }
  void resume(std::shared_ptr<Transfer> transfer) { submit({Op::Resume, std::move(transfer)}); }

 private:
  enum class Op { Add, Remove, Resume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  void submit(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void apply(Command& command) {
    CURL* easy = command.transfer->easy;
    switch (command.op) {
      case Op::Add:
        if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
          command.transfer->finish(CURLE_FAILED_INIT, curl_multi_strerror(code));
        } else {
          active_.emplace(easy, command.transfer);
        }
        break;
      case Op::Remove:
        if (active_.erase(easy) != 0) curl_multi_remove_handle(multi_, easy);
        break;
      case Op::Resume:
        if (active_.contains(easy)) {
          {
            std::lock_guard lock(command.transfer->mutex);
            command.transfer->paused = false;
            command.transfer->resume_requested = false;
          }
          curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        break;
    }
  }

  void run() {
    std::vector<Command> commands;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        commands.swap(commands_);
      }
      for (auto& command : commands) apply(command);
      commands.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        std::shared_ptr<Transfer> transfer = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        transfer->finish(result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<Command> commands_;  // guarded by mutex_
  bool stop_ = false;              // guarded by mutex_
  // The transfers in the multi handle; the client's thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::thread thread_;
};

}  // namespace detail

std::string user_agent() {
  return std::string("velmora-updater/") + VELMORA_VERSION + " libcurl/" +
         curl_version_info(CURLVERSION_NOW)->version;
}

namespace {

std::string configure(detail::Transfer& transfer, const std::string& url,
                      const Client::Options& options) {
  transfer.easy = curl_easy_init();
  if (transfer.easy == nullptr) return "Failed to create a transfer";
  CURL* easy = transfer.easy;
  const std::string agent = user_agent();
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, transfer.error);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_USERAGENT, agent.c_str());
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_HEADERFUNCTION, &detail::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &detail::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  if (code != CURLE_OK) return curl_easy_strerror(code);
  return {};
}

}  // namespace

Response::Response(std::shared_ptr<detail::Transfer> transfer,
                   std::shared_ptr<detail::Engine> engine)
    : transfer_(std::move(transfer)), engine_(std::move(engine)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // Lets go of the current transfer first, which would otherwise run on with nobody to read it.
    // The self-assignment test keeps this from dropping the transfer being assigned.
    release();
    transfer_ = std::move(other.transfer_);
    engine_ = std::move(other.engine_);
  }
  return *this;
}

Response::~Response() {
  release();
}

void Response::release() {
  // A response that was moved from has no transfer.
  if (!transfer_) return;
  bool running = false;
  {
    std::lock_guard lock(transfer_->mutex);
    running = !transfer_->finished;
  }
  // The transfer may finish between the unlock and this call, so `remove` has to cope with one
  // that is already done.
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

asio::awaitable<std::expected<std::size_t, platform::IoError>> Response::read(
    std::span<std::uint8_t> buffer) {
  detail::Transfer& transfer = *transfer_;
  std::size_t filled = 0;
  for (;;) {
    bool resume = false;
    bool done = false;
    {
      std::lock_guard lock(transfer.mutex);
      filled += transfer.body.pop(buffer.subspan(filled));
      if (transfer.paused && !transfer.resume_requested &&
          transfer.body.size() <= kQueueLimit / 2) {
        transfer.resume_requested = true;
        resume = true;
      }
      // Bytes that arrived before a failure are still handed out; the failure ends the first
      // read that they cannot fill.
      if (filled < buffer.size() && transfer.finished && transfer.result != CURLE_OK) {
        co_return std::unexpected(platform::IoError::custom("Other", transfer.failure));
      }
      done = filled == buffer.size() || transfer.finished;
    }
    if (resume) engine_->resume(transfer_);
    if (done) co_return filled;
    co_await detail::async_wait_ready(transfer, kWakeThreshold, asio::use_awaitable);
  }
}

namespace {

std::expected<nlohmann::json, std::string> parse_json(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, std::string>> Response::json() {
  std::string text;
  std::vector<std::uint8_t> chunk(kWakeThreshold);
  for (;;) {
    auto count = co_await read(chunk);
    if (!count) co_return std::unexpected(count.error().message());
    if (*count == 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), *count);
  }
  co_return parse_json(text);
}

Client& Client::shared() {
  // Never destroyed: transfers may still be running while the process ends.
  static Client* client = new Client();
  return *client;
}

// Each response shares the engine, so it may outlive the client that made it.
Client::Client(Options options)
    : options_(std::move(options)), engine_(std::make_shared<detail::Engine>()) {}

Client::~Client() = default;

asio::awaitable<std::expected<Response, std::string>> Client::get(std::string url) {
  auto transfer = std::make_shared<detail::Transfer>();
  if (std::string failure = configure(*transfer, url, options_); !failure.empty()) {
    co_return std::unexpected(std::move(failure));
  }
  engine_->add(transfer);
  Response response(transfer, engine_);
  for (;;) {
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->head_done) break;
      if (transfer->finished) co_return std::unexpected(transfer->failure);
    }
    co_await detail::async_wait_ready(*transfer, 0, asio::use_awaitable);
  }
  co_return std::move(response);
}

}  // namespace velmora::logic::http
