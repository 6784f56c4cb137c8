#pragma once

// Our HTTP client over libcurl. One thread of the client's own drives every transfer of a client
// (a curl multi handle); the tasks that await a response or the next bytes of a body are resumed on
// their own executors and never block a worker thread while they wait.
//
// Behaviour is curl's default: redirects are not followed and the certificate of an HTTPS server
// is verified against the system's trusted roots. Compressed transfer is offered and decoded, and
// the User-Agent names the updater and libcurl. Beyond curl's defaults, a connection attempt gives
// up after 30 s, a transfer that receives nothing for 60 s ends, and TCP keep-alive is on, so a
// stalled server never holds the updater for ever.
//
// Proxies: on Windows the user's settings choose each request's proxy (or none), read once per
// scheme, host and port (`platform::ProxyRoutes`); elsewhere libcurl's environment variables do.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"
#include "platform/proxy.h"
#include "transport/bounds.h"

namespace velmora::logic::http {

namespace detail {
struct Transfer;
class Engine;
}  // namespace detail

/// The User-Agent of every request: "velmora-updater/" + the updater's version + " libcurl/" +
/// the version of the libcurl in use.
std::string user_agent();

/// Why a request got no answer: curl's description, and whether trying again may succeed (the
/// connection could not be made or broke, or nothing came for the stall limit).
struct RequestError {
  std::string description;
  bool transient = false;
};

/// `text` as one JSON document; the parser's description of the fault otherwise.
std::expected<nlohmann::json, std::string> parse_json(const std::string& text);

/// The answer to a GET whose head has arrived: the status, the declared body length, and the body
/// still to be read. Dropping the response ends its transfer.
class Response {
 public:
  /// Takes over the transfer of `other`, which must not be used afterwards.
  Response(Response&& other) noexcept = default;
  /// Ends this response's transfer and takes over that of `other`.
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  /// Ends the transfer if it is still running; the bytes not read are dropped.
  ~Response();

  /// The HTTP status code of the answer (not examined by the client itself).
  long status() const;

  /// The body length that the answer declares (its Content-Length), when it declares one.
  std::optional<std::uint64_t> content_length() const;

  /// The value of the answer's header `name` when the answer has it; only "ETag",
  /// "Last-Modified" and "Content-Range" are kept (their names as written here).
  std::optional<std::string> header(std::string_view name) const;

  /// Reads the next bytes of the body into `buffer`. Fills the whole buffer unless the body ends
  /// first or the bytes it holds arrived 50 ms ago or more (a slow link: what has come is handed
  /// out rather than held); 0 at the end of the body. When the transfer fails (a connection closed
  /// before the declared length, a broken compressed stream, ...), the bytes received before the
  /// failure are still handed out, and the read after them gives an error with curl's
  /// description, of kind
  /// "ConnectionReset" when trying again may succeed (the connection broke, the body ended
  /// before its declared length, nothing came for the stall limit), else of kind "Other".
  asio::awaitable<std::expected<std::size_t, platform::IoError>> read(
      std::span<std::uint8_t> buffer);

  /// Reads the rest of the body and parses it as one JSON document. The error is the description
  /// of the failure to read or to parse, or says that the body (decoded) is longer than `limit`
  /// bytes: the transfer then ends, nothing more is read.
  asio::awaitable<std::expected<nlohmann::json, std::string>> json(
      std::uint64_t limit = UINT64_MAX);
  /// Reads the rest of the body as `json` does, without parsing it.
  asio::awaitable<std::expected<std::string, std::string>> text(std::uint64_t limit = UINT64_MAX);

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Transfer> transfer, std::shared_ptr<detail::Engine> engine);
  void release();

  std::shared_ptr<detail::Transfer> transfer_;
  std::shared_ptr<detail::Engine> engine_;
};

/// An HTTP client: a thread of its own that runs the transfers of all its requests.
class Client {
 public:
  /// Settings that only the tests change; the program uses the defaults.
  struct Options {
    /// A PEM file of the certificate authorities to trust in place of the system's bundle; empty
    /// for the system's roots.
    std::string ca_file;
    /// A connection attempt gives up after this long.
    std::chrono::milliseconds connect_limit{30'000};
    /// A transfer that receives no byte for this long ends: before the head of the answer
    /// `get` fails, inside the body `read` does.
    std::chrono::milliseconds stall_limit{60'000};
  };

  /// The process-wide client with default settings, which `main` hands to the update and the
  /// tests may share. Created on first use, never destroyed.
  static Client& shared();

  /// A client of its own (for tests). Must outlive the tasks awaiting its operations.
  Client();
  explicit Client(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  /// The client's thread runs on until the last response of this client is gone too.
  ~Client();

  /// Starts a GET of `url` with the extra request `headers` ("Name: value" each) and completes
  /// when the head of the answer has arrived, whatever its status. Fails with curl's description
  /// of the failure: an invalid URL, a scheme other than http or https, a connection, TLS or
  /// protocol failure before the head was complete.
  /// `bounds` ends the transfer, as a stall does, when it is overdue or too slow.
  asio::awaitable<std::expected<Response, RequestError>> get(std::string url,
                                                             std::vector<std::string> headers = {},
                                                             Bounds bounds = {});

 private:
  Options options_;
  // The proxy of each request's host, read once per host for the client's life.
  platform::ProxyRoutes proxies_;
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace velmora::logic::http
