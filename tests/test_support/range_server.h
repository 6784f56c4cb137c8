#pragma once

// A loopback HTTP server for downloads in ranges: serves byte strings by path, one request per
// connection, honours `Range` (bytes=A-B, A-, -N) with `If-Range` against its ETag unless told
// to ignore it, and counts the body bytes it sent. It can hold one answer until told to go on,
// so that a test can act while a client waits for it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test_support {

/// A socket listening on loopback port `port`, or on a free one when `port` is 0 (which then
/// goes to `port`).
inline int listen_on_loopback(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port != 0) {
    // The port that a test build names: a connection of an earlier test may linger on it.
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
  }
  port = ntohs(address.sin_port);
  return listener;
}

class RangeServer {
 public:
  /// Serves on loopback port `port`, or on a free one.
  explicit RangeServer(int port = 0) : port_(port), listener_(listen_on_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RangeServer() {
    stop_ = true;
    release();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::close(held_);
  }
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  /// Serves `body` at `path` under a new ETag.
  void put(const std::string& path, std::vector<std::uint8_t> body) {
    std::lock_guard lock(mutex_);
    files_[path] = File{std::move(body), "\"v" + std::to_string(++versions_) + "\""};
  }
  /// Serves `body` at `path` under a new ETag once `requests` more requests have been answered.
  void put_later(const std::string& path, std::vector<std::uint8_t> body, int requests) {
    std::lock_guard lock(mutex_);
    later_ = Later{path, std::move(body), requests};
  }
  /// Whether to hold the answer to a request for `path` that asks for bytes `first` to `last`.
  using Hold =
      std::function<bool(const std::string& path, std::uint64_t first, std::uint64_t last)>;
  /// Holds the answer to the first range request from now on that `hold` picks: nothing of it is
  /// sent, and no later request is answered, until `release`. `held_event` (an eventfd) is
  /// readable from then on.
  void hold_once(Hold hold) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
    released_ = false;
  }
  int held_event() const { return held_; }
  /// Answers the held request (if its client still waits) and goes on serving.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    go_on_.notify_all();
  }
  /// Answers every request with the whole body and 200.
  void ignore_ranges() { ranges_ = false; }
  /// The body bytes sent so far; `reset` starts the count again.
  std::uint64_t sent() const { return sent_; }
  void reset() { sent_ = 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  struct Later {
    std::string path;
    std::vector<std::uint8_t> body;
    int requests = 0;
  };
  struct File {
    std::vector<std::uint8_t> body;
    std::string etag;
  };

  static std::optional<std::string> header(const std::string& request, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = request.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + key.size();
    return request.substr(from, request.find("\r\n", from) - from);
  }

  static std::optional<std::uint64_t> number(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
  }

  void serve() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      answer(client, request);
      ::close(client);
      std::optional<Later> due;
      {
        std::lock_guard lock(mutex_);
        if (later_ && --later_->requests == 0) due = std::exchange(later_, std::nullopt);
      }
      if (due) put(due->path, std::move(due->body));
    }
  }

  void answer(int client, const std::string& request) {
    const std::size_t space = request.find(' ');
    const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    File file;
    {
      std::lock_guard lock(mutex_);
      auto found = files_.find(path);
      if (found == files_.end()) {
        send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                 {});
        return;
      }
      file = found->second;
    }
    const std::uint64_t size = file.body.size();
    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    bool partial = false;
    const auto range = header(request, "Range");
    const auto if_range = header(request, "If-Range");
    if (ranges_ && range && range->starts_with("bytes=") && (!if_range || *if_range == file.etag)) {
      const std::string spec = range->substr(6);
      const std::size_t dash = spec.find('-');
      const auto a = number(spec.substr(0, dash));
      const auto b = number(spec.substr(dash + 1));
      if (dash != std::string::npos && !a && b && *b > 0) {
        first = size - std::min(*b, size);
        partial = true;
      } else if (dash != std::string::npos && a && *a < size) {
        first = *a;
        last = b ? std::min(*b, size - 1) : size - 1;
        partial = first <= last;
      }
    }
    if (partial) {
      std::unique_lock lock(mutex_);
      if (hold_ && hold_(path, first, last)) {
        hold_ = {};
        const std::uint64_t one = 1;
        (void)!::write(held_, &one, sizeof one);
        go_on_.wait(lock, [this] { return released_; });
      }
    }
    std::string head;
    std::span<const std::uint8_t> body(file.body);
    if (partial) {
      body = body.subspan(first, last - first + 1);
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
             std::to_string(last) + "/" + std::to_string(size) + "\r\n";
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nETag: " + file.etag +
            "\r\nConnection: close\r\n\r\n";
    send_all(client, head, body);
  }

  void send_all(int client, const std::string& head, std::span<const std::uint8_t> body) {
    const std::span<const std::uint8_t> head_bytes(
        reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    if (send_bytes(client, head_bytes, false)) send_bytes(client, body, true);
  }

  // Sends `bytes`, adding them to the count of body bytes when `counted`; false when the client
  // went away. Each call's bytes are counted before it and what it did not send is taken off
  // after, so that a client that has read bytes (and a test that asks once it has) always finds
  // them counted.
  bool send_bytes(int client, std::span<const std::uint8_t> bytes, bool counted) {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t want = bytes.size() - at;
      if (counted) sent_ += want;
      const ssize_t n = ::send(client, bytes.data() + at, want, MSG_NOSIGNAL);
      const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (counted) sent_ -= want - done;
      if (n <= 0) return false;
      at += done;
    }
    return true;
  }

  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ranges_{true};
  std::atomic<std::uint64_t> sent_{0};
  std::mutex mutex_;
  std::map<std::string, File> files_;
  std::optional<Later> later_;
  Hold hold_;
  bool released_ = true;
  std::condition_variable go_on_;
  int held_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int versions_ = 0;
  std::thread thread_;
};

}  // namespace velmora::test_support
