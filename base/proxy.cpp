#include "base/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "base/text.hpp"

namespace base {

namespace {

std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

struct urlParts {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // explicit or the scheme's default
};

urlParts parseUrl(std::string_view url) {
  urlParts u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return u;
  u.scheme = toLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':')
      port = rest.substr(close + 2);
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  u.host = toLower(host);
  u.port = !port.empty() ? std::string(port) : (u.scheme == "https" ? "443" : "80");
  return u;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
  }
  return false;
}

// Parses "a.b.c.d/n" (IPv4 only: what school networks write) and tests `host`.
bool inCidr(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  in_addr h{}, n{};
  if (bits < 0 || bits > 32) return false;
  if (inet_pton(AF_INET, host.c_str(), &h) != 1 || inet_pton(AF_INET, net.c_str(), &n) != 1)
    return false;
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ntohl(h.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

// NO_PROXY as Go reads it: "*" for all; comma-separated names (a leading dot or none:
// the name and its subdomains), IP addresses and CIDR ranges, each with an optional port.
bool excludedByNoProxy(const urlParts& u, const std::string& noProxy) {
  for (const std::string& raw : split(noProxy, ',')) {
    std::string entry = toLower(trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (inCidr(u.host, entry)) return true;
      continue;
    }
    std::string name = entry, port;
    if (size_t colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon && entry.front() != '[') {
      name = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    if (!name.empty() && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    if (!port.empty() && port != u.port) continue;
    if (name.front() == '.') name.erase(0, 1);
    if (u.host == name) return true;
    if (u.host.size() > name.size() &&
        u.host.compare(u.host.size() - name.size(), name.size(), name) == 0 &&
        u.host[u.host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

proxyEnvironment proxyEnvironment::fromEnvironment() {
  return {envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
          envAny("NO_PROXY", "no_proxy")};
}

std::string proxyFor(std::string_view url, const proxyEnvironment& env) {
  urlParts u = parseUrl(url);
  std::string proxy = u.scheme == "https"  ? env.httpsProxy
                      : u.scheme == "http" ? env.httpProxy
                                           : "";
  if (proxy.empty() || u.host.empty() || isLoopback(u.host)) return {};
  if (excludedByNoProxy(u, env.noProxy)) return {};
  // A bare "host:port", as people often write it, means an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace base
