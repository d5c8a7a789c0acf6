// The proxy choice on any environment and any URL. The variables come from the user's
// shell or a school's management profile and the URLs from servers (every redirect is
// chosen for again), so any bytes may reach it. Besides running clean under the
// sanitizers:
//   - a URL whose host libcurl would reach on this machine's loopback (localhost, a
//     name under .localhost, 127.0.0.0/8 in any spelling the resolver takes, ::1,
//     ::ffff:127.x.y.z) never gets a proxy, whatever the variables say;
//   - a proxy, when one is chosen, is the variable for the URL's scheme, with "http://"
//     put in front when it names no scheme;
//   - the variables read from the environment are the ones set there.
// The loopback check here is written apart from the one in base/proxy.cpp: libcurl's
// parser names the host, the system's resolver decides what it is.
//
// Input: lines. The first three are HTTP_PROXY, HTTPS_PROXY and NO_PROXY, the rest URLs;
// each URL is also tried after one of a few loopback hosts, so that what follows it (a port, a user
// name, a fragment, a second host) is what decides.
//
// fuzz: -max_len=4096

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
      }
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return r;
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
  std::vector<std::string> f = lines(std::string_view(reinterpret_cast<const char*>(data), size));
  while (f.size() < 4) f.emplace_back();
  base::proxyEnvironment env{.httpProxy = f[0], .httpsProxy = f[1], .noProxy = f[2]};
  checkEnvironmentRoundTrip(f);
  // A few URLs an input are enough; more only slow each run down.
  for (size_t i = 3; i < f.size() && i < 3 + 8; ++i) {
    check(f[i], env);
    // One loopback host a line, picked by its length, keeps each run cheap.
    check(kLoopbackStarts[f[i].size() % std::size(kLoopbackStarts)] + f[i], env);
  }
  return 0;
}
