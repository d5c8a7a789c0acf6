#include "base/proxy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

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

struct parsedUrl {
  CURLU* handle = curl_url();
  parsedUrl() = default;
  parsedUrl(const parsedUrl&) = delete;
  parsedUrl& operator=(const parsedUrl&) = delete;
  ~parsedUrl() { curl_url_cleanup(handle); }

  // How libcurl reads the URL of a transfer: a missing scheme is guessed, and schemes
  // it does not handle still parse (and are then refused when the transfer starts).
  bool read(std::string_view url) {
    return handle && curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(),
                                  CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }

  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || !text) return {};
    std::string copy(text);
    curl_free(text);
    return copy;
  }
};

// "[::1]" or "[fe80::1%25en0]" as the address alone; other hosts as they are.
std::string bareHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[') {
    size_t end = host.find_first_of("%]");
    host = host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return toLower(host);
}

bool isLoopbackV6(const in6_addr& a) {
  static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
  if (std::equal(std::begin(a.s6_addr), std::end(a.s6_addr), std::begin(loop.s6_addr))) return true;
  // ::ffff:127.x.y.z reaches the IPv4 loopback.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(mapped), std::end(mapped), std::begin(a.s6_addr)) &&
         a.s6_addr[12] == 127;
}

bool isLoopback(std::string host) {
  // "localhost." is the same name as "localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  // Names under .localhost are reserved for the loopback interface: a proxy could
  // never reach what they mean.
  if (host == "localhost" ||
      (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
    return true;
  // inet_aton, not inet_pton: the system's resolver takes "127.1" and "0x7f000001" as
  // loopback addresses too, so libcurl would connect to them directly.
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && isLoopbackV6(v6);
}

// Parses "a.b.c.d/n" (IPv4 only: what school networks write) and tests `host`.
bool inCidr(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  std::string_view bitsText = cidr.substr(slash + 1);
  // atoi would read "10.0.0.0/" or "/x" as /0, which covers every address.
  if (bitsText.empty() || bitsText.size() > 2 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int bits = std::atoi(std::string(bitsText).c_str());
  in_addr h{}, n{};
  if (bits > 32) return false;
  if (inet_pton(AF_INET, host.c_str(), &h) != 1 || inet_pton(AF_INET, net.c_str(), &n) != 1)
    return false;
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ntohl(h.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

// A NO_PROXY entry's host and optional port: "name", "name:port", "[v6]",
// "[v6]:port", or a bare IPv6 address (more than one colon, no port).
std::pair<std::string, std::string> splitHostPort(const std::string& entry) {
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return {entry, ""};
    std::string host = entry.substr(1, close - 1);
    if (close + 1 == entry.size()) return {host, ""};
    if (entry[close + 1] == ':') return {host, entry.substr(close + 2)};
    return {entry, ""};
  }
  size_t colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos)
    return {entry.substr(0, colon), entry.substr(colon + 1)};
  return {entry, ""};
}

// NO_PROXY as Go reads it: "*" for all; comma-separated names (a leading dot, "*." or
// none: the name and its subdomains), IP addresses and CIDR ranges, each with an
// optional port.
bool excludedByNoProxy(const urlParts& u, const std::string& noProxy) {
  for (const std::string& raw : split(noProxy, ',')) {
    std::string entry = toLower(trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (inCidr(u.host, entry)) return true;
      continue;
    }
    auto [name, port] = splitHostPort(entry);
    if (!port.empty() && port != u.port) continue;
    if (name.rfind("*.", 0) == 0) name.erase(0, 1);
    if (!name.empty() && name.front() == '.') name.erase(0, 1);
    // An entry without a host (":443", "[]", ".") names nothing; matched as a suffix it
    // would exempt every host that ends in a dot.
    if (name.empty()) continue;
    if (u.host == name) return true;
    if (u.host.size() > name.size() &&
        u.host.compare(u.host.size() - name.size(), name.size(), name) == 0 &&
        u.host[u.host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

urlParts partsOf(const parsedUrl& p) {
  return {toLower(p.get(CURLUPART_SCHEME)), bareHost(p.get(CURLUPART_HOST)),
          p.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

}  // namespace

proxyEnvironment proxyEnvironment::fromEnvironment() {
  return {envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
          envAny("NO_PROXY", "no_proxy")};
}

urlParts parseUrl(std::string_view url) {
  parsedUrl p;
  return p.read(url) ? partsOf(p) : urlParts{};
}

std::string proxyFor(std::string_view url, const proxyEnvironment& env) {
  parsedUrl p;
  if (!p.read(url)) return {};
  urlParts u = partsOf(p);
  std::string proxy = u.scheme == "https"  ? env.httpsProxy
                      : u.scheme == "http" ? env.httpProxy
                                           : "";
  if (proxy.empty() || u.host.empty()) return {};
  // A percent-encoded host is checked decoded as well, in case a libcurl decodes it
  // before connecting.
  if (isLoopback(u.host) || isLoopback(bareHost(p.get(CURLUPART_HOST, CURLU_URLDECODE)))) return {};
  if (excludedByNoProxy(u, env.noProxy)) return {};
  // A bare "host:port", as people often write it, means an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace base
