#include "platform/proxy.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace velmora::platform {

namespace {

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool same_letters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// The pieces of a URL that a route depends on: scheme and host in lower case (an IPv6 address
// without its brackets), the port (the scheme's own when the URL names none).
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};

// "[v6]:port" or "host:port" (or either without the port): the host and the port text.
std::pair<std::string_view, std::string_view> split_host_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {authority, {}};
    const std::string_view after = authority.substr(close + 1);
    return {authority.substr(1, close - 1), after.starts_with(':') ? after.substr(1) : ""};
  }
  const std::size_t colon = authority.find(':');
  // More than one colon: an IPv6 address without brackets, no port.
  if (colon == std::string_view::npos || authority.find(':', colon + 1) != std::string_view::npos) {
    return {authority, {}};
  }
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

std::optional<Target> target_of(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  Target target{.scheme = lowered(url.substr(0, separator)), .host = {}, .port = {}};
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const auto [host, port] = split_host_port(authority);
  if (host.empty()) return std::nullopt;
  target.host = lowered(host);
  target.port = port.empty() ? (target.scheme == "https" ? "443" : "80") : std::string(port);
  return target;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(separators);
    if (end != 0) parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// `pattern` (lower case, '*' for any run of characters) against all of `text`.
bool matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star;  // the last '*' seen, and where its run ends so far
  std::size_t star_end = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_end = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star) {
      p = *star + 1;
      t = ++star_end;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bypasses(std::string_view entry, const Target& target) {
  if (same_letters(entry, "<local>")) {
    return target.host.find_first_of(".:") == std::string::npos;
  }
  if (const std::size_t separator = entry.find("://"); separator != std::string_view::npos) {
    if (!same_letters(entry.substr(0, separator), target.scheme)) return false;
    entry.remove_prefix(separator + 3);
  }
  const auto [host, port] = split_host_port(entry);
  if (!port.empty() && port != target.port) return false;
  return matches(lowered(host), target.host);
}

std::string with_scheme(std::string_view proxy, std::string_view scheme) {
  if (proxy.find("://") != std::string_view::npos) return std::string(proxy);
  return std::string(scheme) + std::string(proxy);
}

ProxyRoute direct() {
  return {.kind = ProxyRoute::Kind::Direct, .proxy = {}};
}

// The key under which a route is kept: the scheme, host and port of `url`.
std::string route_key(std::string_view url) {
  const auto target = target_of(url);
  if (!target) return std::string(url);
  return target->scheme + "://" + target->host + ":" + target->port;
}

}  // namespace

ProxyRoute route_by_lists(std::string_view url, std::string_view proxies, std::string_view bypass) {
  const auto target = target_of(url);
  if (!target) return direct();
  std::optional<std::string_view> own;
  std::optional<std::string_view> every;
  std::optional<std::string_view> socks;
  for (const std::string_view entry : split(proxies, "; \t\r\n")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!every) every = entry;
      continue;
    }
    const std::string_view scheme = entry.substr(0, equals);
    const std::string_view proxy = entry.substr(equals + 1);
    if (proxy.empty()) continue;
    if (same_letters(scheme, target->scheme)) {
      if (!own) own = proxy;
    } else if (same_letters(scheme, "socks")) {
      if (!socks) socks = proxy;
    }
  }
  std::string proxy;
  if (own) {
    proxy = with_scheme(*own, "http://");
  } else if (every) {
    proxy = with_scheme(*every, "http://");
  } else if (socks) {
    proxy = with_scheme(*socks, "socks4://");
  } else {
    return direct();
  }
  for (const std::string_view entry : split(bypass, ";, \t\r\n")) {
    if (bypasses(entry, *target)) return direct();
  }
  return {.kind = ProxyRoute::Kind::Proxy, .proxy = std::move(proxy)};
}

ProxyRoutes::ProxyRoutes(std::chrono::milliseconds lookup_limit) : lookup_limit_(lookup_limit) {}

std::optional<ProxyRoute> ProxyRoutes::known(std::string_view url) const {
  if (!kSystemProxySettings) return ProxyRoute{};
  const std::string key = route_key(url);
  std::lock_guard lock(mutex_);
  if (const auto found = known_.find(key); found != known_.end()) return found->second;
  return std::nullopt;
}

ProxyRoute ProxyRoutes::look_up(std::string_view url) {
  ProxyRoute route = system_proxy_route(url, lookup_limit_);
  std::lock_guard lock(mutex_);
  // Of two look-ups at once, the first answer kept stays.
  return known_.try_emplace(route_key(url), std::move(route)).first->second;
}

}  // namespace velmora::platform
