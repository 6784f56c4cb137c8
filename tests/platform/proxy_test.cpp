#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

struct ListCase {
  const char* url;
  const char* proxies;
  const char* bypass;
  const char* through;  // the proxy, or nullptr for direct
};

// The lists as the Windows settings hold them: one proxy for all, per-scheme forms, SOCKS for
// what nothing else names, and a bypass list of exact names, wildcards, schemes, ports and
// "<local>".
TEST(ProxyLists, ChooseTheProxyForTheSchemeUnlessTheHostIsBypassed) {
  const std::vector<ListCase> cases = {
      {"http://updates.velmora.test/v1", "127.0.0.1:3128", "", "http://127.0.0.1:3128"},
      {"https://updates.velmora.test/v1", "127.0.0.1:3128", "", "http://127.0.0.1:3128"},
      {"https://updates.velmora.test/v1", "", "", nullptr},
      {"https://updates.velmora.test/v1", "  ;; ", "", nullptr},
      // Per scheme: each URL its own entry, whatever the order; a scheme without one goes direct.
      {"http://a.test/", "http=h:1;https=s:2", "", "http://h:1"},
      {"https://a.test/", "http=h:1;https=s:2", "", "http://s:2"},
      {"https://a.test/", "HTTPS=s:2 http=h:1", "", "http://s:2"},
      {"https://a.test/", "http=h:1;ftp=f:3", "", nullptr},
      {"https://a.test/", "https=;all:9", "", "http://all:9"},
      {"https://a.test/", "http=h:1;all:9", "", "http://all:9"},
      {"http://a.test/", "all:9;http=h:1", "", "http://h:1"},
      {"https://a.test/", "http=h:1;socks=k:1080", "", "socks4://k:1080"},
      {"http://a.test/", "http=h:1;socks=k:1080", "", "http://h:1"},
      // A proxy that names its own scheme keeps it.
      {"https://a.test/", "https=https://s:443", "", "https://s:443"},
      {"http://a.test/", "http://user:secret@p:8080", "", "http://user:secret@p:8080"},
      // Bypass: exact names without regard to case, wildcards anywhere, never a longer name.
      {"https://updates.velmora.test/", "p:1", "updates.velmora.test", nullptr},
      {"https://UPDATES.Velmora.test/", "p:1", "updates.VELMORA.test", nullptr},
      {"https://updates.velmora.test/", "p:1", "velmora.test", "http://p:1"},
      {"https://updates.velmora.test/", "p:1", "*.velmora.test", nullptr},
      {"https://velmora.test/", "p:1", "*.velmora.test", "http://p:1"},
      {"https://updates.velmora.test/", "p:1", "updates.*", nullptr},
      {"https://updates.velmora.test/", "p:1", "*date*", nullptr},
      {"https://updates.velmora.test/", "p:1", "*dates", "http://p:1"},
      {"http://10.1.2.3:8080/", "p:1", "10.*", nullptr},
      {"http://10.1.2.3/", "p:1", "other.test; 10.1.2.3 ,x.test", nullptr},
      {"https://a.test/", "p:1", "*", nullptr},
      // ... for one scheme, or one port (the scheme's own when the URL names none).
      {"http://a.test/", "p:1", "http://a.test", nullptr},
      {"https://a.test/", "p:1", "http://a.test", "http://p:1"},
      {"https://a.test/", "p:1", "a.test:443", nullptr},
      {"https://a.test:8443/", "p:1", "a.test:443", "http://p:1"},
      {"http://a.test:8443/x", "p:1", "a.test:8443", nullptr},
      // "<local>": a name without a dot, not an address.
      {"http://intranet/", "p:1", "<local>", nullptr},
      {"http://intranet:81/", "p:1", "<Local>", nullptr},
      {"http://intranet.corp.test/", "p:1", "<local>", "http://p:1"},
      {"http://127.0.0.1/", "p:1", "<local>", "http://p:1"},
      {"http://[::1]:8080/", "p:1", "<local>", "http://p:1"},
      {"http://[::1]:8080/", "p:1", "[::1]", nullptr},
      {"http://[::1]:8080/", "p:1", "[::1]:8080", nullptr},
      {"http://[::1]/", "p:1", "::1", nullptr},
      // The host is the URL's, not what its user part or path say.
      {"http://bypassed.test@a.test/bypassed.test", "p:1", "bypassed.test", "http://p:1"},
      {"http://a.test?q=bypassed.test", "p:1", "bypassed.test", "http://p:1"},
      // Not a URL with a host: direct.
      {"updates.velmora.test", "p:1", "", nullptr},
      {"http:///path", "p:1", "", nullptr},
  };
  for (const ListCase& c : cases) {
    const ProxyRoute expected =
        c.through == nullptr ? ProxyRoute{.kind = ProxyRoute::Kind::Direct, .proxy = {}}
                             : ProxyRoute{.kind = ProxyRoute::Kind::Proxy, .proxy = c.through};
    const ProxyRoute got = route_by_lists(c.url, c.proxies, c.bypass);
    EXPECT_EQ(got, expected) << c.url << " with '" << c.proxies << "' bypassing '" << c.bypass
                             << "': got "
                             << (got.kind == ProxyRoute::Kind::Proxy ? got.proxy : "no proxy");
  }
}

#ifndef _WIN32
// Without system settings every request is libcurl's to route, known at once.
TEST(ProxyRoutes, LeaveEveryRequestToLibcurlWithoutSystemSettings) {
  ProxyRoutes routes;
  EXPECT_EQ(routes.known("https://updates.velmora.test/x"), ProxyRoute{});
  EXPECT_EQ(routes.look_up("http://127.0.0.1:1/"), ProxyRoute{});
}
#endif

}  // namespace
}  // namespace velmora::platform
