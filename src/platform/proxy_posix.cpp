#include "platform/proxy.h"

namespace velmora::platform {

// libcurl reads the proxy variables of the environment (http_proxy, https_proxy, no_proxy).
ProxyRoute system_proxy_route(std::string_view /*url*/, std::chrono::milliseconds /*limit*/) {
  return {};
}

}  // namespace velmora::platform
