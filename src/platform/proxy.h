#pragma once

// Which proxy a request goes through. On Windows the user's own settings decide, as WinHTTP reads
// them for the current user: a fixed proxy with its bypass list, an automatic configuration
// script, automatic detection. Elsewhere libcurl decides from its environment variables.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

/// How a request reaches its server.
struct ProxyRoute {
  enum class Kind {
    Library,  ///< as libcurl decides from its environment variables (every system but Windows)
    Direct,   ///< straight to the server, whatever the environment says
    Proxy,    ///< through `proxy`
  };
  Kind kind = Kind::Library;
  /// The proxy as libcurl takes it: "http://host:port" (or with the scheme the settings name).
  /// It may carry a user name and password: never log or show it.
  std::string proxy;

  bool operator==(const ProxyRoute&) const = default;
};

/// Whether this system has proxy settings of its own that `system_proxy_route` reads (Windows).
#ifdef _WIN32
inline constexpr bool kSystemProxySettings = true;
#else
inline constexpr bool kSystemProxySettings = false;
#endif

/// The route that a list of proxies and a bypass list, in the forms Windows keeps them, give for
/// `url`. `proxies` holds entries separated by ';' or white space: "host:port" for every scheme,
/// "SCHEME=host:port" for one ("http", "https"), "socks=host:port" (SOCKS4) for the schemes that
/// no other entry names; an entry may name the proxy's own scheme ("http://host:port"). `bypass`
/// holds patterns separated by ';', ',' or white space, matched against the URL's host without
/// regard to case, '*' standing for any run of characters, optionally with "SCHEME://" before
/// and ":port" after; "<local>" matches a host name without a dot. Direct when no entry names a
/// proxy for the URL's scheme, when a pattern matches, or when `url` has no host.
ProxyRoute route_by_lists(std::string_view url, std::string_view proxies, std::string_view bypass);

/// The route that the user's settings give for `url` (Windows: WinHTTP's reading of them for the
/// current user). A script or automatic detection is waited for at most `limit`; when it fails
/// or takes longer, the fixed proxy settings decide, and without any the request goes direct.
/// `Library` on systems without settings of their own.
ProxyRoute system_proxy_route(std::string_view url, std::chrono::milliseconds limit);

/// The routes of one run's requests: the user's settings are read when a scheme, host and port
/// is first asked for, and that answer is kept for the rest of the run. Thread-safe.
class ProxyRoutes {
 public:
  /// `lookup_limit`: how long a script or automatic detection is waited for.
  explicit ProxyRoutes(std::chrono::milliseconds lookup_limit = std::chrono::seconds(10));

  /// The route for `url` when it is known without a look-up that may wait: always where the
  /// system has no settings of its own, else when its scheme, host and port were looked up before.
  std::optional<ProxyRoute> known(std::string_view url) const;

  /// The route for `url` from the user's settings (`system_proxy_route`), kept for later requests
  /// to the same scheme, host and port. May block for up to the look-up limit.
  ProxyRoute look_up(std::string_view url);

 private:
  std::chrono::milliseconds lookup_limit_;
  mutable std::mutex mutex_;
  std::map<std::string, ProxyRoute, std::less<>> known_;  // guarded by mutex_
};

}  // namespace velmora::platform
