// The proxy choice on any environment and any URL. The variables come from the user's
// shell or a school's management profile and the URLs from servers (every redirect is
// chosen for again), so any bytes may reach it. Besides running clean under the
// sanitizers:
//   - a URL whose host libcurl would reach on this machine's loopback (localhost, a
//     name under .localhost, 127.0.0.0/8 in any spelling the resolver takes, ::1,
//     ::ffff:127.x.y.z) never gets a proxy, whatever the variables say;
//   - a proxy, when one is chosen, is the variable for the URL's scheme, with "http://"
//     put in front when it names no scheme;
//   - the variables read from the environment are the ones set there;
//   - a NO_PROXY entry that names the URL's host by Go's rules (a name for itself and its
//     subdomains, ".name" or "*.name" for its subdomains, an address for the same
//     address however it is written) always sends it direct.
// And for the Mac's proxy settings, the second input:
//   - never a proxy for loopback; a proxy only from the setting for the URL's scheme,
//     on the host and port the settings name;
//   - an exception that names the host by the Mac's rules (a bare name for itself,
//     ".name" or "*.name" for the name and its subdomains) always wins;
//   - the variables made for the downloading commands hold no line break and no NUL.
// The loopback check here is written apart from the one in base/proxy.cpp: libcurl's
// parser names the host, the system's resolver decides what it is.
//
// Input: two parts, split at the first byte 0x1E. The first is lines: HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY, then URLs; each URL is also tried after one of a few loopback
// hosts, so that what follows it (a port, a user name, a fragment, a second host) is what
// decides. The second, the Mac's settings, is lines "Key value": a value "#N" is a
// number, "[a<0x1F>b…" a list of texts, anything else a text.
//
// fuzz: -max_len=4096

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/proxy.hpp"
#include "base/system_proxy.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& url, const std::string& proxy) {
  std::fprintf(stderr, "proxy_fuzz: %s\n  url:   \"%s\"\n  proxy: \"%s\"\n", what, url.c_str(),
               proxy.c_str());
  std::abort();
}

std::vector<std::string> lines(std::string_view input) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    out.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool loopbackAddress(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
    static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, loop, 16) == 0 || (std::memcmp(b, mapped, 12) == 0 && b[12] == 127);
  }
  return false;
}

// Whether connecting to `host` (as libcurl names it) would reach this machine's loopback.
bool reachesLoopback(std::string host) {
  if (host.size() >= 2 && host.front() == '[') {
    host = host.substr(1, host.find_first_of("%]") - 1);
  }
  host = lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool loop = false;
  for (addrinfo* a = found; a; a = a->ai_next) loop = loop || loopbackAddress(a->ai_addr);
  freeaddrinfo(found);
  return loop;
}

// How libcurl's transfer reads `url`: its scheme, and whether the host it would connect
// to (as written or percent-decoded) is on loopback. An empty scheme when libcurl
// cannot read the URL.
struct reading {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets or zone
  bool loopback = false;
};
reading readAsLibcurl(const std::string& url) {
  reading r;
  CURLU* u = curl_url();
  if (!u) return r;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &text, 0) == CURLUE_OK && text) r.scheme = lower(text);
    curl_free(text);
    for (unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
      char* host = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &host, flags) == CURLUE_OK && host) {
        r.loopback = r.loopback || reachesLoopback(host);
        if (flags == 0) {
          r.host = lower(host);
          if (r.host.size() >= 2 && r.host.front() == '[')
            r.host = r.host.substr(1, r.host.find_first_of("%]") - 1);
        }
      }
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return r;
}

bool plainAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) <= 0x20)
      return false;
  return !s.empty();
}

bool endsWithLabel(const std::string& host, const std::string& name) {
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

// An IP address as 16 bytes, IPv4 mapped, by the system's strict parser.
bool addressBytes(const std::string& text, uint8_t (&out)[16]) {
  in_addr v4{};
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::strchr(" \t\n\r\v\f", s.front()) && s.front() != '\0') s.erase(0, 1);
  while (!s.empty() && std::strchr(" \t\n\r\v\f", s.back()) && s.back() != '\0') s.pop_back();
  return s;
}

// Whether a NO_PROXY entry plainly names `host` by Go's rules. Entries the rules may read
// otherwise (with a port, brackets, a range, or other than ASCII) are left to the rest.
bool noProxyNames(std::string entry, const std::string& host) {
  entry = lower(trimmed(entry));
  if (entry == "*") return true;
  if (!plainAscii(entry) || !plainAscii(host) || entry.find('/') != std::string::npos) return false;
  uint8_t a[16], b[16];
  if (addressBytes(entry, a)) return addressBytes(host, b) && std::memcmp(a, b, 16) == 0;
  if (entry.find_first_of(":[]") != std::string::npos) return false;
  if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
  if (entry.find('*') != std::string::npos) return false;
  if (entry.front() == '.') return entry.size() > 1 && endsWithLabel(host, entry.substr(1));
  return host == entry || endsWithLabel(host, entry);
}

void check(const std::string& url, const base::proxyEnvironment& env) {
  std::string proxy = base::proxyFor(url, env);
  if (proxy.empty()) return;
  reading r = readAsLibcurl(url);
  if (r.loopback) fail("a proxy for a loopback URL", url, proxy);
  const std::string& wanted = r.scheme == "https"  ? env.httpsProxy
                              : r.scheme == "http" ? env.httpProxy
                                                   : std::string();
  if (wanted.empty()) fail("a proxy where none is set for the scheme", url, proxy);
  if (proxy != wanted && proxy != "http://" + wanted)
    fail("a proxy not from the variable", url, proxy);
  size_t start = 0;
  while (start <= env.noProxy.size()) {
    size_t end = env.noProxy.find(',', start);
    if (end == std::string::npos) end = env.noProxy.size();
    if (noProxyNames(env.noProxy.substr(start, end - start), r.host))
      fail("a proxy for a host NO_PROXY exempts", url, proxy);
    start = end + 1;
  }
}

// The settings part: "Key value" lines.
base::proxyDictionary dictionaryOf(std::string_view part) {
  base::proxyDictionary d;
  for (const std::string& line : lines(part)) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string key = line.substr(0, blank), value = line.substr(blank + 1);
    base::proxySettingValue v;
    if (!value.empty() && value[0] == '#') {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str() + 1, &end, 10);
      if (value.size() > 1 && end && *end == '\0') {
        v.type = base::proxySettingValue::kind::number;
        v.number = n;
      }
    } else if (!value.empty() && value[0] == '[') {
      v.type = base::proxySettingValue::kind::list;
      size_t start = 1;
      while (start <= value.size()) {
        size_t end = value.find('\x1f', start);
        if (end == std::string::npos) end = value.size();
        v.list.push_back(value.substr(start, end - start));
        start = end + 1;
      }
    } else {
      v.type = base::proxySettingValue::kind::text;
      v.text = value;
    }
    d[key] = v;
  }
  return d;
}

// Whether one of the first kept exceptions plainly names `host` by the Mac's rules.
bool exceptionNames(const base::proxyDictionary& d, const std::string& host) {
  auto it = d.find("ExceptionsList");
  if (it == d.end() || it->second.type != base::proxySettingValue::kind::list) return false;
  size_t kept = 0;
  for (const std::string& raw : it->second.list) {
    std::string entry = trimmed(raw);
    // Entries are kept in order while they fit: any bytes but blanks, controls and commas.
    if (entry.empty() || entry.size() > base::kMaxProxyHostBytes) continue;
    bool usable = true;
    for (char c : entry) {
      auto b = static_cast<unsigned char>(c);
      usable = usable && b > 0x20 && b != 0x7f && c != ',';
    }
    if (!usable) continue;
    if (kept++ == base::kMaxProxyExceptions) return false;
    entry = lower(entry);
    if (!plainAscii(entry) || !plainAscii(host) || entry.find_first_of(":[]/") != std::string::npos)
      continue;
    if (entry == "*") return true;
    bool subdomains = false;
    if (entry.rfind("*.", 0) == 0) {
      entry.erase(0, 2);
      subdomains = true;
    } else if (entry.front() == '.') {
      entry.erase(0, 1);
      subdomains = true;
    }
    if (entry.empty() || entry.find('*') != std::string::npos) continue;
    if (host == entry || (subdomains && endsWithLabel(host, entry))) return true;
  }
  return false;
}

void checkSettings(const std::string& url, const base::proxyDictionary& d,
                   const base::systemProxySettings& s) {
  std::string proxy = base::proxyFor(url, s);
  if (proxy.empty()) return;
  reading r = readAsLibcurl(url);
  if (r.loopback) fail("a proxy from the settings for a loopback URL", url, proxy);
  const char* prefix = r.scheme == "https" ? "HTTPS" : r.scheme == "http" ? "HTTP" : nullptr;
  if (!prefix) fail("a proxy from the settings for another scheme", url, proxy);
  auto value = [&](const char* suffix) -> const base::proxySettingValue* {
    auto it = d.find(std::string(prefix) + suffix);
    return it == d.end() ? nullptr : &it->second;
  };
  const base::proxySettingValue* enable = value("Enable");
  const base::proxySettingValue* host = value("Proxy");
  if (!enable || enable->type != base::proxySettingValue::kind::number || enable->number == 0 ||
      !host || host->type != base::proxySettingValue::kind::text)
    fail("a proxy from a setting that is off or absent", url, proxy);
  // A typed password stays as it was; a child gets the value with it percent-encoded.
  const std::string forChild = base::proxyValueForChildren(proxy);
  if (proxy.rfind("http://", 0) != 0 || !plainAscii(forChild) ||
      forChild.find('\x7f') != std::string::npos)
    fail("a proxy URL a child could not take", url, proxy);
  const size_t colon = proxy.rfind(':');
  const base::proxySettingValue* port = value("Port");
  if (port && port->type == base::proxySettingValue::kind::number &&
      proxy.substr(colon + 1) != std::to_string(port->number))
    fail("a proxy on another port than the setting's", url, proxy);
  const size_t at = proxy.rfind('@');
  std::string proxyHost = proxy.substr(at == std::string::npos ? 7 : at + 1);
  proxyHost = lower(proxyHost.substr(0, proxyHost.rfind(':')));
  if (plainAscii(host->text) && lower(host->text).find(proxyHost) == std::string::npos &&
      lower(host->text).find(proxyHost.substr(1, proxyHost.size() - 2)) == std::string::npos)
    fail("a proxy on another host than the setting's", url, proxy);
  if (exceptionNames(d, r.host)) fail("a proxy for a host an exception names", url, proxy);
}

void checkVariables(const base::systemProxySettings& s) {
  for (const auto& [name, value] :
       base::proxyVariables(s, s.http ? s.http->url : "", s.https ? s.https->url : "")) {
    if ((name + value).find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
      fail("a line break or NUL in a downloading command's variable", name, value);
  }
}

const char* const kLoopbackStarts[] = {
    "http://127.0.0.1",
    "http://localhost",
    "https://[::1]",
    "http://127.1",
    "http://LOCALHOST.",
    "http://[::ffff:127.0.0.1]",
    "https://ollama.localhost",
    "127.0.0.1",
};

void checkEnvironmentRoundTrip(const std::vector<std::string>& f) {
  const char* names[3][2] = {
      {"HTTP_PROXY", "http_proxy"}, {"HTTPS_PROXY", "https_proxy"}, {"NO_PROXY", "no_proxy"}};
  std::string expected[3];
  for (int i = 0; i < 3; ++i) {
    // An upper-case name carries the value, a lower-case one a decoy it must win over.
    std::string value = f[static_cast<size_t>(i)].substr(0, f[static_cast<size_t>(i)].find('\0'));
    if (value.empty()) {
      unsetenv(names[i][0]);
    } else {
      setenv(names[i][0], value.c_str(), 1);
    }
    setenv(names[i][1], "decoy:1", 1);
    expected[i] = value.empty() ? "decoy:1" : value;
  }
  base::proxyEnvironment env = base::proxyEnvironment::fromEnvironment();
  if (env.httpProxy != expected[0] || env.httpsProxy != expected[1] || env.noProxy != expected[2])
    fail("the environment read back differently", expected[0] + " " + expected[1], expected[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\x1e');
  std::vector<std::string> f = lines(input.substr(0, split));
  while (f.size() < 4) f.emplace_back();
  base::proxyEnvironment env{.httpProxy = f[0], .httpsProxy = f[1], .noProxy = f[2]};
  checkEnvironmentRoundTrip(f);
  const base::proxyDictionary dictionary =
      dictionaryOf(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
  const base::systemProxySettings settings = base::readProxySettings(dictionary).settings;
  checkVariables(settings);
  // A few URLs an input are enough; more only slow each run down.
  for (size_t i = 3; i < f.size() && i < 3 + 8; ++i) {
    // One loopback host a line, picked by its length, keeps each run cheap.
    const std::string onLoopback = kLoopbackStarts[f[i].size() % std::size(kLoopbackStarts)] + f[i];
    check(f[i], env);
    check(onLoopback, env);
    checkSettings(f[i], dictionary, settings);
    checkSettings(onLoopback, dictionary, settings);
  }
  return 0;
}
