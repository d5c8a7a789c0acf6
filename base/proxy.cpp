#include "base/proxy.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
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

namespace {

// Where the text after "scheme://" starts: 0 for a value without a scheme. A "://"
// that follows anything but scheme characters lies inside a password.
size_t afterScheme(std::string_view value) {
  size_t mark = value.find("://");
  if (mark == std::string_view::npos || mark == 0) return 0;
  auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  const char first = value.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return 0;
  if (!std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(mark), schemeChar))
    return 0;
  return mark + 3;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Everything but the unreserved characters and the sub-delimiters, which Go's parser
// takes in user information as they are, is percent-encoded.
std::string percentEncoded(std::string_view s) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=";
  std::string out;
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kKept.find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string encodedUserInfo(const proxyValueParts& p) {
  // Whether the value had a ':' at all is kept: "user@" and "user:@" differ for Go.
  const bool colon = p.userInfoAsWritten.find(':') != std::string::npos;
  std::string info = percentEncoded(p.user);
  if (colon) {
    info += ':';
    info += percentEncoded(p.password);
  }
  return info;
}

void removeAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

proxyValueParts splitProxyValue(std::string_view value) {
  proxyValueParts p;
  const size_t start = afterScheme(value);
  const size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < start) {
    p.address = std::string(value);
    return p;
  }
  p.hasUserInfo = true;
  p.userInfoAsWritten = std::string(value.substr(start, at - start));
  p.address = std::string(value.substr(0, start)) + std::string(value.substr(at + 1));
  const std::string_view info = p.userInfoAsWritten;
  const size_t colon = info.find(':');
  p.user = percentDecoded(info.substr(0, colon));
  if (colon != std::string_view::npos) p.password = percentDecoded(info.substr(colon + 1));
  return p;
}

std::string proxyValueForChildren(std::string_view value) {
  const proxyValueParts p = splitProxyValue(value);
  if (!p.hasUserInfo) return std::string(value);
  const size_t start = afterScheme(value);
  const std::string scheme = start == 0 ? "http://" : std::string(value.substr(0, start));
  return scheme + encodedUserInfo(p) + "@" + p.address.substr(start);
}

std::string withoutProxyCredentials(std::string_view text,
                                    const std::vector<std::string>& proxyValues) {
  std::string out(text);
  for (const std::string& value : proxyValues) {
    const proxyValueParts p = splitProxyValue(value);
    if (!p.hasUserInfo) continue;
    const std::string encoded = encodedUserInfo(p);
    // The longer forms first, so that none is left half removed.
    for (const std::string& info : {p.userInfoAsWritten, encoded}) removeAll(out, info + "@", "");
    const size_t colon = p.userInfoAsWritten.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> passwords{p.userInfoAsWritten.substr(colon + 1), p.password,
                                       encoded.substr(encoded.find(':') + 1)};
    std::sort(passwords.begin(), passwords.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& password : passwords) removeAll(out, password, "***");
  }
  return out;
}

std::vector<std::string> proxyValuesOfChild(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> values;
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    if (const char* v = std::getenv(name); v && *v) values.emplace_back(v);
  for (const auto& [name, value] : additions) {
    const std::string lower = toLower(name);
    if (lower.size() > 6 && lower.compare(lower.size() - 6, 6, "_proxy") == 0 &&
        lower != "no_proxy")
      values.push_back(value);
  }
  return values;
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
  if (afterScheme(proxy) == 0) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace base
