// Which proxy a request goes through, decided the way Go's net/http does it from the
// environment. libcurl's own rules differ (it would proxy loopback, and it ignores an
// upper-case HTTP_PROXY), so the client asks this instead, for every hop of a
// redirect chain, and tells libcurl the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

struct proxyEnvironment {
  std::string httpProxy{};   // HTTP_PROXY, else http_proxy
  std::string httpsProxy{};  // HTTPS_PROXY, else https_proxy
  std::string noProxy{};     // NO_PROXY, else no_proxy

  static proxyEnvironment fromEnvironment();
};

// The parts of a URL the proxy choice depends on, read by libcurl's own URL parser so
// that they name the host libcurl will connect to. All empty when libcurl cannot read
// the URL (it would then not connect either).
struct urlParts {
  std::string scheme{};  // lower case
  std::string host{};    // lower case, IPv6 without brackets or zone
  std::string port{};    // explicit or the scheme's default
};
urlParts parseUrl(std::string_view url);

// The URL's parts when a proxy may carry it at all: libcurl reads it, it names a host,
// and that host (as written or percent-decoded) is not this machine's loopback.
std::optional<urlParts> proxiableUrl(std::string_view url);

// Whether NO_PROXY, as Go reads it, sends the URL direct.
bool excludedByNoProxy(const urlParts& u, std::string_view noProxy);

// The proxy URL for `url`, or "" for a direct connection. Never a proxy for
// localhost or a loopback address.
std::string proxyFor(std::string_view url, const proxyEnvironment& env);

}  // namespace base
