#include "base/proxy.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ProxyFor, ChoosesLikeGoAndNeverProxiesLoopback) {
  base::proxyEnvironment env{"http://proxy:3128", "proxy-s:8080",
                             "skole.no, .intern, 10.0.0.0/8, cache.local:8080, [::2]"};
  struct proxyCase {
    const char* url;
    const char* expected;
  };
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
  };
  for (const proxyCase& c : cases) EXPECT_EQ(base::proxyFor(c.url, env), c.expected) << c.url;

  EXPECT_EQ(base::proxyFor("https://x.no/", {"http://p:1", "", ""}), "");
  EXPECT_EQ(base::proxyFor("https://x.no/", {"", "http://p:1", "*"}), "");
}

TEST(ProxyFor, UpperCaseWinsOverLowerCase) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("no_proxy", "a.no", 1);
  unsetenv("NO_PROXY");
  base::proxyEnvironment env = base::proxyEnvironment::fromEnvironment();
  EXPECT_EQ(env.httpProxy, "http://upper:1");
  EXPECT_EQ(env.noProxy, "a.no");
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

}  // namespace
