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

// A password as a person types it is no URL: the value is split by its last '@', and
// nothing in the user information is read as a delimiter.
TEST(ProxyValue, SplitsAtTheLastAtAndDecodesTheUserInformation) {
  struct splitCase {
    const char* value;
    const char* address;
    const char* user;
    const char* password;
  };
  const splitCase cases[] = {
      {"http://elev:hemme#lig@127.0.0.1:3129", "http://127.0.0.1:3129", "elev", "hemme#lig"},
      {"http://elev:hem/me/lig@proxy:3128/", "http://proxy:3128/", "elev", "hem/me/lig"},
      {"http://elev:hem?me=lig@proxy:3128", "http://proxy:3128", "elev", "hem?me=lig"},
      {"http://elev:hem@me@lig@proxy:3128", "http://proxy:3128", "elev", "hem@me@lig"},
      {"http://elev:hem:me:lig@proxy:3128", "http://proxy:3128", "elev", "hem:me:lig"},
      {"http://elev:hemme lig@proxy:3128", "http://proxy:3128", "elev", "hemme lig"},
      // A '%' before two hex digits is an escape; any other '%' stands for itself.
      {"http://elev:50%rabatt@proxy:3128", "http://proxy:3128", "elev", "50%rabatt"},
      {"http://elev:100%25@proxy:3128", "http://proxy:3128", "elev", "100%"},
      {"http://elev%40skole:hemme%23lig@proxy:3128", "http://proxy:3128", "elev@skole",
       "hemme#lig"},
      {"http://elev:100%@proxy:3128", "http://proxy:3128", "elev", "100%"},
      {"http://elev:%2@proxy:3128", "http://proxy:3128", "elev", "%2"},
      // Without a scheme, and with a "://" inside the password.
      {"elev:hemme#lig@proxy:3128", "proxy:3128", "elev", "hemme#lig"},
      {"elev:a://b@proxy:3128", "proxy:3128", "elev", "a://b"},
      {"http://elev@proxy:3128", "http://proxy:3128", "elev", ""},
  };
  for (const splitCase& c : cases) {
    const base::proxyValueParts p = base::splitProxyValue(c.value);
    EXPECT_TRUE(p.hasUserInfo) << c.value;
    EXPECT_EQ(p.address, c.address) << c.value;
    EXPECT_EQ(p.user, c.user) << c.value;
    EXPECT_EQ(p.password, c.password) << c.value;
  }
  for (const char* plain : {"http://proxy:3128", "proxy:3128", "http://[fd00::1]:3128/"}) {
    const base::proxyValueParts p = base::splitProxyValue(plain);
    EXPECT_FALSE(p.hasUserInfo) << plain;
    EXPECT_EQ(p.address, plain);
    EXPECT_EQ(base::proxyValueForChildren(plain), plain);
  }
}

// Go's parser ends the authority at the first '/', '?' or '#' and the user information
// at the last '@' before it; the child's value must hold none of them in the user
// information, and decode to the same user and password.
TEST(ProxyValue, AChildGetsTheUserInformationPercentEncoded) {
  struct childCase {
    const char* value;
    const char* forChildren;
  };
  const childCase cases[] = {
      {"http://elev:hemme#lig@127.0.0.1:3129", "http://elev:hemme%23lig@127.0.0.1:3129"},
      {"http://elev:h/e?m@m:e l%ig@proxy:3128",
       "http://elev:h%2Fe%3Fm%40m%3Ae%20l%25ig@proxy:3128"},
      {"elev:hemme#lig@proxy:3128", "http://elev:hemme%23lig@proxy:3128"},
      {"http://elev%40skole:hemmelig@proxy:3128", "http://elev%40skole:hemmelig@proxy:3128"},
      {"http://elev:hemmelig!$&'()*+,;=@proxy:3128", "http://elev:hemmelig!$&'()*+,;=@proxy:3128"},
      {"http://elev:blåbær@proxy:3128", "http://elev:bl%C3%A5b%C3%A6r@proxy:3128"},
      {"http://elev@proxy:3128", "http://elev@proxy:3128"},
  };
  for (const childCase& c : cases) {
    const std::string child = base::proxyValueForChildren(c.value);
    EXPECT_EQ(child, c.forChildren) << c.value;
    const std::string info = child.substr(7, child.rfind('@') - 7);
    EXPECT_EQ(info.find_first_of("#/?@ "), std::string::npos) << child;
    const base::proxyValueParts typed = base::splitProxyValue(c.value);
    const base::proxyValueParts read = base::splitProxyValue(child);
    EXPECT_EQ(read.user, typed.user) << c.value;
    EXPECT_EQ(read.password, typed.password) << c.value;
  }
}

TEST(ProxyValue, EveryFormOfThePasswordLeavesATextFromOutside) {
  const std::vector<std::string> values{"http://elev:hemme#lig@127.0.0.1:3129",
                                        "http://laerer:pass%40ord@proxy:3128"};
  struct removalCase {
    const char* text;
    const char* expected;
  };
  const removalCase cases[] = {
      {"Unsupported proxy syntax in 'http://elev:hemme#lig@127.0.0.1:3129'",
       "Unsupported proxy syntax in 'http://127.0.0.1:3129'"},
      {"proxyconnect tcp: http://elev:hemme%23lig@127.0.0.1:3129 refused",
       "proxyconnect tcp: http://127.0.0.1:3129 refused"},
      {"bad password hemme#lig, or hemme%23lig", "bad password ***, or ***"},
      {"http://laerer:pass%40ord@proxy:3128 and pass@ord", "http://proxy:3128 and ***"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const removalCase& c : cases)
    EXPECT_EQ(base::withoutProxyCredentials(c.text, values), c.expected) << c.text;
  EXPECT_EQ(base::withoutProxyCredentials("hemme#lig", {"http://127.0.0.1:3129"}), "hemme#lig");
}

TEST(ProxyValue, AChildsValuesAreTheEnvironmentsAndItsOwn) {
  ScopedEnv a("HTTP_PROXY", std::nullopt), b("http_proxy", "http://a:1@p:1"),
      c("HTTPS_PROXY", std::nullopt), d("https_proxy", std::nullopt), e("ALL_PROXY", std::nullopt),
      f("all_proxy", std::nullopt);
  EXPECT_EQ(base::proxyValuesOfChild({{"HTTPS_PROXY", "http://b:2@p:1"}, {"NO_PROXY", "x"}}),
            (std::vector<std::string>{"http://a:1@p:1", "http://b:2@p:1"}));
}

}  // namespace
