#include "base/proxy.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <optional>

#include "base/proxy_hosts.hpp"
#include "base/punycode.hpp"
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

}  // namespace

// NO_PROXY as Go's golang.org/x/net/http/httpproxy reads it: "*" for all; otherwise
// comma-separated entries, each with an optional port: a CIDR range (IPv4 or IPv6)
// holds the addresses in it; an IP address is the same address however it is written
// (::ffff:10.0.0.1 is 10.0.0.1); "name" is that name and its subdomains, ".name" and
// "*.name" only its subdomains. Names are compared in their ASCII (Punycode) form.
bool excludedByNoProxy(const urlParts& u, std::string_view noProxy) {
  const std::string host = asciiHostName(u.host);
  const std::optional<ipAddress> hostAddress = parseIpAddress(host);
  for (const std::string& raw : split(noProxy, ',')) {
    std::string entry = toLower(trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      std::optional<ipNetwork> net = parseNetwork(entry);
      if (net && hostAddress && net->contains(*hostAddress)) return true;
      continue;
    }
    auto [name, port] = splitHostPort(entry);
    if (!port.empty() && port != u.port) continue;
    if (std::optional<ipAddress> a = parseIpAddress(name)) {
      if (hostAddress && *a == *hostAddress) return true;
      continue;
    }
    bool andItself = true;
    if (name.rfind("*.", 0) == 0) name.erase(0, 1);
    if (!name.empty() && name.front() == '.') {
      name.erase(0, 1);
      andItself = false;
    }
    // An entry without a host (":443", "[]", ".") names nothing; matched as a suffix it
    // would exempt every host that ends in a dot.
    if (name.empty()) continue;
    name = asciiHostName(name);
    if (andItself && host == name) return true;
    if (host.size() > name.size() &&
        host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

namespace {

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

std::optional<urlParts> proxiableUrl(std::string_view url) {
  parsedUrl p;
  if (!p.read(url)) return std::nullopt;
  urlParts u = partsOf(p);
  if (u.host.empty()) return std::nullopt;
  // A percent-encoded host is checked decoded as well, in case a libcurl decodes it
  // before connecting.
  if (isLoopbackHost(u.host) || isLoopbackHost(bareHost(p.get(CURLUPART_HOST, CURLU_URLDECODE))))
    return std::nullopt;
  return u;
}

std::string proxyFor(std::string_view url, const proxyEnvironment& env) {
  std::optional<urlParts> u = proxiableUrl(url);
  if (!u) return {};
  std::string proxy = u->scheme == "https"  ? env.httpsProxy
                      : u->scheme == "http" ? env.httpProxy
                                            : "";
  if (proxy.empty()) return {};
  if (excludedByNoProxy(*u, env.noProxy)) return {};
  // A bare "host:port", as people often write it, means an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace base
