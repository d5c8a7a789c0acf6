#include "base/proxy.hpp"

#include <gtest/gtest.h>

#include "testing/support/test_support.hpp"

namespace {

using testsupport::ScopedEnv;

struct proxyCase {
  const char* url;
  const char* expected;
};

TEST(ProxyFor, ChoosesLikeGoAndNeverProxiesLoopback) {
  base::proxyEnvironment env{.httpProxy = "http://proxy:3128",
                             .httpsProxy = "proxy-s:8080",
                             .noProxy = "skole.no, .intern, 10.0.0.0/8, cache.local:8080, [::2]"};
  const proxyCase cases[] = {
      {"http://127.0.0.1:11434/api/tags", ""},
      {"http://127.9.9.9/", ""},
      {"http://localhost:11434/", ""},
      {"http://LOCALHOST/", ""},
      {"http://[::1]:11434/", ""},
      {"http://publisher.invalid/", "http://proxy:3128"},
      {"https://publisher.invalid/x", "http://proxy-s:8080"},
      {"https://skole.no/", ""},
      {"https://www.skole.no/", ""},
      {"https://ikkeskole.no/", "http://proxy-s:8080"},
      {"http://a.intern/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy:3128"},
      {"http://cache.local:8080/", ""},
      {"http://cache.local/", "http://proxy:3128"},
      {"http://[::2]/", ""},
      {"ftp://publisher.invalid/", ""},
      // Other spellings of loopback that the system's resolver connects to directly.
      {"http://localhost./", ""},
      {"http://ollama.localhost/", ""},
      {"http://127.1:11434/", ""},
      {"http://0x7f000001/", ""},
      {"http://2130706433/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://[0:0:0:0:0:0:0:1]/", ""},
      {"http://user:pw@127.0.0.1/", ""},
      // The host is what follows the user name, not what precedes the '@'.
      {"http://127.0.0.1:80@publisher.invalid/", "http://proxy:3128"},
      {"http://publisher.invalid#@127.0.0.1/", "http://proxy:3128"},
      {"http://128.0.0.1/", "http://proxy:3128"},
      {"http://localhost.publisher.invalid/", "http://proxy:3128"},
      // Without a scheme libcurl takes http, and so does the choice.
      {"publisher.invalid/x", "http://proxy:3128"},
      {"127.0.0.1:11434/", ""},
  };
  for (const proxyCase& c : cases) EXPECT_EQ(base::proxyFor(c.url, env), c.expected) << c.url;

  EXPECT_EQ(base::proxyFor("https://x.no/", {.httpProxy = "http://p:1"}), "");
  EXPECT_EQ(base::proxyFor("https://x.no/", {.httpsProxy = "http://p:1", .noProxy = "*"}), "");
}

struct noProxyCase {
  const char* noProxy;
  const char* url;
  bool proxied;
};

template <size_t N>
void expectChoices(const noProxyCase (&cases)[N]) {
  for (const noProxyCase& c : cases) {
    base::proxyEnvironment env{
        .httpProxy = "http://proxy:3128", .httpsProxy = "http://proxy:3128", .noProxy = c.noProxy};
    EXPECT_EQ(base::proxyFor(c.url, env), c.proxied ? "http://proxy:3128" : "")
        << "NO_PROXY=\"" << c.noProxy << "\" " << c.url;
  }
}

TEST(ProxyFor, ReadsEveryNoProxyEntryWithoutTrustingItsShape) {
  const noProxyCase cases[] = {
      // Entries without a host name nothing; they once exempted every name ending in a dot.
      {":443", "https://publisher.invalid./", true},
      {"[]", "http://publisher.invalid./", true},
      {"[]:80", "http://publisher.invalid./", true},
      {".", "http://publisher.invalid./", true},
      {"*.", "http://publisher.invalid./", true},
      {" , ,:80,", "http://publisher.invalid/", true},
      {":443, skole.no", "https://www.skole.no/", false},
      // A CIDR range needs its prefix length; "/" alone is not /0.
      {"10.0.0.0/", "http://11.1.2.3/", true},
      {"10.0.0.0/x", "http://11.1.2.3/", true},
      {"10.0.0.0/33", "http://10.1.2.3/", true},
      {"0.0.0.0/0", "http://11.1.2.3/", false},
      {"10.0.0.0/8", "http://10.1.2.3/", false},
      // "*.name", bracketed IPv6 with a port, and the port must match.
      {"*.skole.no", "http://www.skole.no/", false},
      {"*.skole.no", "http://ikkeskole.no/", true},
      {"[::2]:8080", "http://[::2]:8080/", false},
      {"[::2]:8080", "http://[::2]/", true},
      {"::2", "http://[::2]/", false},
      {"skole.no:443", "https://skole.no/", false},
      {"skole.no:443", "http://skole.no/", true},
  };
  expectChoices(cases);
}

// Podman and Ollama read NO_PROXY with Go's golang.org/x/net/http/httpproxy; where the
// launcher read it otherwise it went direct where they used the proxy, or the reverse.
TEST(ProxyFor, ReadsNoProxyAsGoDoes) {
  const noProxyCase cases[] = {
      // A leading dot or "*." names only the subdomains; a bare name itself as well.
      {".skole.no", "https://skole.no/", true},
      {".skole.no", "https://www.skole.no/", false},
      {"*.skole.no", "https://skole.no/", true},
      {"*.skole.no", "https://a.b.skole.no/", false},
      {"skole.no", "https://skole.no/", false},
      {"skole.no", "https://www.skole.no/", false},
      {".skole.no:443", "https://skole.no/", true},
      {".skole.no:443", "https://www.skole.no/", false},
      // IPv6 ranges, and the two families kept apart.
      {"fd00::/8", "http://[fd12:3456::1]/", false},
      {"fd00::/8", "http://[fe80::1]/", true},
      {"fd00::/129", "http://[fd12::1]/", true},
      {"::/0", "http://10.1.2.3/", true},
      {"0.0.0.0/0", "http://[fd00::1]/", true},
      {"::ffff:10.0.0.0/104", "http://10.1.2.3/", false},
      {"::ffff:10.0.0.0/104", "http://11.1.2.3/", true},
      {"10.0.0.0/8", "http://[::ffff:10.1.2.3]/", false},
      {"10.0.0.0/08", "http://10.1.2.3/", false},
      // Addresses compared as addresses, not as texts.
      {"2001:db8:0:0:0:0:0:1", "http://[2001:db8::1]/", false},
      {"2001:DB8::1", "http://[2001:db8:0::1]/", false},
      {"2001:db8::1", "http://[2001:db8::2]/", true},
      {"[2001:db8::1]:8080", "http://[2001:db8:0:0::1]:8080/", false},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]/", true},
      {"10.1.2.3", "http://[::ffff:10.1.2.3]/", false},
      {"::ffff:10.1.2.3", "http://10.1.2.3/", false},
      {"10.1.2.3:8080", "http://10.1.2.3:8080/", false},
      {"10.1.2.3:8080", "http://10.1.2.3/", true},
      // Names compared in their Punycode form, whichever form each side is written in.
      {"bücher.de", "http://xn--bcher-kva.de/", false},
      {"xn--bcher-kva.de", "http://bücher.de/", false},
      {"xn--blbr-roah.no", "http://www.blåbær.no/", false},
      {"BLÅBÆR.NO", "http://blåbær.no/", false},
      {".blåbær.no", "http://blåbær.no/", true},
      {"blåbær.no", "http://blabaer.no/", true},
  };
  expectChoices(cases);
}

TEST(ProxyFor, UpperCaseWinsOverLowerCase) {
  ScopedEnv a("HTTP_PROXY", "http://upper:1"), b("http_proxy", "http://lower:1"),
      c("no_proxy", "a.no"), d("NO_PROXY", std::nullopt), e("HTTPS_PROXY", std::nullopt),
      f("https_proxy", "http://lower-s:1");
  base::proxyEnvironment env = base::proxyEnvironment::fromEnvironment();
  EXPECT_EQ(env.httpProxy, "http://upper:1");
  EXPECT_EQ(env.httpsProxy, "http://lower-s:1");
  EXPECT_EQ(env.noProxy, "a.no");
}

TEST(ParseUrl, NamesTheHostLibcurlConnectsTo) {
  struct urlCase {
    const char* url;
    base::urlParts expected;
  };
  const urlCase cases[] = {
      {"http://127.0.0.1:11434/api/tags", {"http", "127.0.0.1", "11434"}},
      {"HTTPS://Publisher.Test/x?y#z", {"https", "publisher.test", "443"}},
      {"http://[::1]/", {"http", "::1", "80"}},
      {"http://u:p@host.no:8080/", {"http", "host.no", "8080"}},
      {"not a url", {}},
  };
  for (const urlCase& c : cases) {
    base::urlParts got = base::parseUrl(c.url);
    EXPECT_EQ(got.scheme, c.expected.scheme) << c.url;
    EXPECT_EQ(got.host, c.expected.host) << c.url;
    EXPECT_EQ(got.port, c.expected.port) << c.url;
  }
}

}  // namespace
