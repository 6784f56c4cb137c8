#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/proxy.h"
#include "platform/win32.h"
// After <windows.h>.
#include <winhttp.h>

namespace velmora::platform {

namespace {

// A text that WinHTTP allocated with GlobalAlloc for its caller; freed with GlobalFree.
class GlobalText {
 public:
  GlobalText() = default;
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (text_ != nullptr) ::GlobalFree(text_);
  }
  /// Takes over `*slot` (a field of a WinHTTP result), leaving it null.
  static void take(GlobalText& owner, LPWSTR& slot) { owner.text_ = std::exchange(slot, nullptr); }
  const wchar_t* get() const { return text_; }
  /// The text as UTF-8; empty when there is none.
  std::string utf8() const { return text_ == nullptr ? std::string() : win32::narrow_lossy(text_); }

 private:
  LPWSTR text_ = nullptr;
};

struct SessionClose {
  void operator()(HINTERNET session) const { ::WinHttpCloseHandle(session); }
};
using Session = std::unique_ptr<void, SessionClose>;

// What a script or automatic detection says for `url`; none when it gives no answer (no script
// found, a script that cannot be fetched or run).
std::optional<ProxyRoute> ask_winhttp(const std::string& url, bool detect,
                                      const std::wstring& script) {
  const Session session(::WinHttpOpen(L"velmora-updater", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const std::wstring wide_url = win32::widen(url);
  const BOOL found = ::WinHttpGetProxyForUrl(session.get(), wide_url.c_str(), &options, &info);
  GlobalText proxies;
  GlobalText bypass;
  GlobalText::take(proxies, info.lpszProxy);
  GlobalText::take(bypass, info.lpszProxyBypass);
  if (!found) return std::nullopt;
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    return ProxyRoute{.kind = ProxyRoute::Kind::Direct, .proxy = {}};
  }
  return route_by_lists(url, proxies.utf8(), bypass.utf8());
}

// `ask_winhttp` on a thread of its own, waited for at most `limit`: a script server that does not
// answer, or a detection that takes long, holds no request. A look-up that is given up ends on
// its own later; its answer is dropped.
std::optional<ProxyRoute> ask_winhttp_within(std::string url, bool detect, std::wstring script,
                                             std::chrono::milliseconds limit) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool ready = false;               // guarded by mutex
    std::optional<ProxyRoute> route;  // guarded by mutex
  };
  auto answer = std::make_shared<Answer>();
  try {
    std::thread([answer, url = std::move(url), detect, script = std::move(script)] {
      std::optional<ProxyRoute> route = ask_winhttp(url, detect, script);
      {
        std::lock_guard lock(answer->mutex);
        answer->route = std::move(route);
        answer->ready = true;
      }
      answer->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(answer->mutex);
  if (!answer->done.wait_for(lock, limit, [&answer] { return answer->ready; })) return std::nullopt;
  return std::move(answer->route);
}

}  // namespace

ProxyRoute system_proxy_route(std::string_view url, std::chrono::milliseconds limit) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    return {.kind = ProxyRoute::Kind::Direct, .proxy = {}};
  }
  GlobalText script;
  GlobalText proxies;
  GlobalText bypass;
  GlobalText::take(script, config.lpszAutoConfigUrl);
  GlobalText::take(proxies, config.lpszProxy);
  GlobalText::take(bypass, config.lpszProxyBypass);
  // As Windows applies them: detection first, then the script, then the fixed proxy.
  if (config.fAutoDetect || script.get() != nullptr) {
    std::wstring script_url = script.get() == nullptr ? std::wstring() : script.get();
    auto found = ask_winhttp_within(std::string(url), config.fAutoDetect != FALSE,
                                    std::move(script_url), limit);
    if (found) return std::move(*found);
  }
  return route_by_lists(url, proxies.utf8(), bypass.utf8());
}

}  // namespace velmora::platform
