// The user's proxy settings as the updater reads them on Windows, set in this prefix's registry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy.h"
#include "platform/win32.h"
// After <windows.h>, which win32.h includes without the old sockets.
#include <winsock2.h>

namespace velmora::platform {

// For the failures' messages.
void PrintTo(const ProxyRoute& route, std::ostream* out) {
  *out << (route.kind == ProxyRoute::Kind::Proxy ? route.proxy : "no proxy");
}

namespace {

using namespace std::chrono_literals;

// The settings' flags, as Windows keeps them in DefaultConnectionSettings.
constexpr std::uint32_t kDirect = 1;
constexpr std::uint32_t kFixedProxy = 2;
constexpr std::uint32_t kScript = 4;
constexpr std::uint32_t kDetect = 8;

// Sets the current user's proxy settings for as long as it lives, then puts back what was there.
// The settings are the binary value DefaultConnectionSettings (WinINet's form, which the Internet
// Options dialog writes and WinHTTP reads; Wine's WinHTTP reads no other).
class ProxySettings {
 public:
  ProxySettings() {
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, nullptr,
                       &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      ::RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, saved_->data(),
                     &size);
    }
  }
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;
  ~ProxySettings() {
    if (saved_) {
      write(*saved_);
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
    }
  }

  void set(std::uint32_t flags, const std::string& proxies, const std::string& bypass,
           const std::string& script = {}) {
    std::vector<unsigned char> blob;
    auto put = [&blob](std::uint32_t n) {
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(n >> (8 * i)));
    };
    put(0x46);  // the format's mark
    put(0);     // a change counter
    put(flags);
    for (const std::string* text : {&proxies, &bypass, &script}) {
      put(static_cast<std::uint32_t>(text->size()));
      blob.insert(blob.end(), text->begin(), text->end());
    }
    write(blob);
  }

  /// As on a fresh system: no settings stored (WinHTTP then reports automatic detection).
  void clear() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue); }

 private:
  static void write(const std::vector<unsigned char>& blob) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_BINARY, blob.data(),
                                static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
  }

  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  std::optional<std::vector<unsigned char>> saved_;
};

// A loopback listener: with `body`, each connection gets it as the answer to its request; without,
// connections are taken by the system and never answered.
class ScriptServer {
 public:
  explicit ScriptServer(std::optional<std::string> body) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    int size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (body) thread_ = std::thread([this, answer = *body] { serve(answer); });
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;
  ~ScriptServer() {
    ::closesocket(listener_);  // ends the accept
    if (thread_.joinable()) thread_.join();
    ::WSACleanup();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

 private:
  void serve(const std::string& body) {
    for (;;) {
      const SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
      ::closesocket(client);
    }
  }

  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::thread thread_;
};

ProxyRoute through(const std::string& proxy) {
  return {.kind = ProxyRoute::Kind::Proxy, .proxy = proxy};
}
const ProxyRoute kNone{.kind = ProxyRoute::Kind::Direct, .proxy = {}};

struct SettingsCase {
  std::uint32_t flags;
  const char* proxies;
  const char* bypass;
  const char* url;
  ProxyRoute route;
};

// The fixed proxy as the settings give it: on or off, one for all or one per scheme, and the
// bypass list with "<local>" and wildcards.
TEST(SystemProxyRoute, FollowsTheFixedProxyAndItsBypassList) {
  ProxySettings settings;
  const std::vector<SettingsCase> cases = {
      {kDirect | kFixedProxy, "127.0.0.1:3128", "", "http://updates.velmora.test/v1",
       through("http://127.0.0.1:3128")},
      {kDirect | kFixedProxy, "127.0.0.1:3128", "", "https://updates.velmora.test/v1",
       through("http://127.0.0.1:3128")},
      // Switched off, the proxy named is not used.
      {kDirect, "127.0.0.1:3128", "", "http://updates.velmora.test/v1", kNone},
      {kDirect | kFixedProxy, "http=127.0.0.1:1;https=127.0.0.1:2", "", "http://a.test/",
       through("http://127.0.0.1:1")},
      {kDirect | kFixedProxy, "http=127.0.0.1:1;https=127.0.0.1:2", "", "https://a.test/",
       through("http://127.0.0.1:2")},
      {kDirect | kFixedProxy, "http=127.0.0.1:1", "", "https://a.test/", kNone},
      {kDirect | kFixedProxy, "127.0.0.1:3128", "<local>", "http://intranet/x", kNone},
      {kDirect | kFixedProxy, "127.0.0.1:3128", "<local>", "http://updates.velmora.test/",
       through("http://127.0.0.1:3128")},
      {kDirect | kFixedProxy, "127.0.0.1:3128", "<local>;*.velmora.test",
       "https://updates.velmora.test/", kNone},
  };
  for (const SettingsCase& c : cases) {
    settings.set(c.flags, c.proxies, c.bypass);
    EXPECT_EQ(system_proxy_route(c.url, 10s), c.route)
        << c.url << " with '" << c.proxies << "' bypassing '" << c.bypass << "', flags " << c.flags;
  }
}

// A configuration script decides per URL; one that cannot be had, or does not come within the
// limit, leaves the decision to the fixed proxy; automatic detection that finds nothing (a fresh
// system's setting) goes direct.
TEST(SystemProxyRoute, AsksTheScriptAndFallsBackWhenItGivesNoAnswer) {
  // Long enough for an answer: a fresh Wine process may take seconds to start the script engine.
  constexpr auto kLongEnough = 120s;
  ProxySettings settings;
  const ScriptServer script(
      "function FindProxyForURL(url, host) {\n"
      "  if (dnsDomainIs(host, \".velmora.test\")) return \"PROXY 127.0.0.1:3129; DIRECT\";\n"
      "  return \"DIRECT\";\n"
      "}\n");
  settings.set(kDirect | kScript, "", "", script.url());
  EXPECT_EQ(system_proxy_route("http://updates.velmora.test/v1", kLongEnough),
            through("http://127.0.0.1:3129"));
  EXPECT_EQ(system_proxy_route("https://elsewhere.test/", kLongEnough), kNone);

  const ScriptServer silent(std::nullopt);
  settings.set(kDirect | kFixedProxy | kScript, "127.0.0.1:3128", "", silent.url());
  EXPECT_EQ(system_proxy_route("http://updates.velmora.test/v1", 1s),
            through("http://127.0.0.1:3128"));
  settings.set(kDirect | kScript, "", "", silent.url());
  EXPECT_EQ(system_proxy_route("http://updates.velmora.test/v1", 1s), kNone);

  settings.set(kDirect | kDetect, "", "");
  EXPECT_EQ(system_proxy_route("http://updates.velmora.test/v1", kLongEnough), kNone);
  settings.clear();
  EXPECT_EQ(system_proxy_route("http://updates.velmora.test/v1", kLongEnough), kNone);
}

// The answer for a scheme, host and port is read once and kept for the run.
TEST(ProxyRoutes, KeepTheFirstAnswerForEachSchemeHostAndPort) {
  ProxySettings settings;
  settings.set(kDirect | kFixedProxy, "http=127.0.0.1:1;https=127.0.0.1:2", "");
  ProxyRoutes routes;
  EXPECT_EQ(routes.known("http://updates.velmora.test/v1"), std::nullopt);
  EXPECT_EQ(routes.look_up("http://updates.velmora.test/v1"), through("http://127.0.0.1:1"));
  settings.set(kDirect, "", "");
  EXPECT_EQ(routes.known("http://UPDATES.velmora.test:80/packages/x.zip"),
            through("http://127.0.0.1:1"));
  EXPECT_EQ(routes.known("https://updates.velmora.test/v1"), std::nullopt);
  EXPECT_EQ(routes.look_up("https://updates.velmora.test/v1"), kNone);
}

}  // namespace
}  // namespace velmora::platform
