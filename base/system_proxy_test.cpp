#include "base/system_proxy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace {

using base::proxyDictionary;
using base::proxySettingValue;
using kind = proxySettingValue::kind;

proxySettingValue number(int64_t n) {
  return {.type = kind::number, .number = n};
}
proxySettingValue text(std::string s) {
  return {.type = kind::text, .text = std::move(s)};
}
proxySettingValue list(std::vector<std::string> l) {
  return {.type = kind::list, .list = std::move(l)};
}

// scutil --proxy on a school Mac, with the exception forms the Mac reads.
proxyDictionary schoolSettings(std::vector<std::string> exceptions) {
  return {{"HTTPEnable", number(1)},
          {"HTTPProxy", text("proxy.skole.no")},
          {"HTTPPort", number(3128)},
          {"HTTPSEnable", number(1)},
          {"HTTPSProxy", text("sproxy.skole.no")},
          {"HTTPSPort", number(8443)},
          {"ExceptionsList", list(std::move(exceptions))}};
}

TEST(SystemProxy, ChoosesByTheMacsExceptionRules) {
  const base::settingsReading r = base::readProxySettings(
      schoolSettings({"*.skole.no", ".intern.no", "bare.no", "169.254/16", "10.0.0.0/8", "fd00::/8",
                      "192.0.2.7", "2001:db8::1", "møte.no", "*.local"}));
  ASSERT_TRUE(r.problems.empty()) << base::join(r.problems, "; ");
  struct choiceCase {
    const char* url;
    const char* expected;
  };
  const char* const http = "http://proxy.skole.no:3128";
  const char* const https = "http://sproxy.skole.no:8443";
  const choiceCase cases[] = {
      {"https://publisher.no/side.html", https},
      {"http://publisher.no/", http},
      {"ftp://publisher.no/", ""},
      // "*.name" and ".name": the domain itself and every subdomain.
      {"https://skole.no/", ""},
      {"https://www.skole.no/", ""},
      {"https://a.b.skole.no/", ""},
      {"https://ikkeskole.no/", https},
      {"https://intern.no/", ""},
      {"https://x.intern.no/", ""},
      {"https://maskin.local/", ""},
      // A bare name: only itself.
      {"https://bare.no/", ""},
      {"https://www.bare.no/", https},
      // Networks, the short form too, and addresses however they are written.
      {"http://169.254.3.4/", ""},
      {"http://169.255.0.1/", http},
      {"http://10.200.0.1/", ""},
      {"http://[::ffff:10.1.1.1]/", ""},
      {"http://[fd12::5]/", ""},
      {"http://[fe80::5]/", http},
      {"http://192.0.2.7/", ""},
      {"http://192.0.2.8/", http},
      {"http://[2001:db8:0:0:0:0:0:1]/", ""},
      // Names compared in their ASCII form.
      {"https://xn--mte-0na.no/", ""},
      {"https://MØTE.no/", ""},
      // Loopback never goes through a proxy.
      {"http://127.0.0.1:11434/api/tags", ""},
      {"http://localhost/", ""},
      {"http://[::1]/", ""},
      // A name without a dot is proxied unless ExcludeSimpleHostnames says otherwise.
      {"http://skrivar/", http},
  };
  for (const choiceCase& c : cases)
    EXPECT_EQ(base::proxyFor(c.url, r.settings), c.expected) << c.url;

  proxyDictionary simple = schoolSettings({});
  simple["ExcludeSimpleHostnames"] = number(1);
  const base::systemProxySettings s = base::readProxySettings(simple).settings;
  EXPECT_EQ(base::proxyFor("http://skrivar/", s), "");
  EXPECT_EQ(base::proxyFor("http://skrivar.skole.no/", s), http);
  EXPECT_EQ(base::proxyFor("http://[fd00::1]/", s), http);

  proxyDictionary all = schoolSettings({"*"});
  EXPECT_EQ(base::proxyFor("https://publisher.no/", base::readProxySettings(all).settings), "");

  proxyDictionary httpOnly = schoolSettings({});
  httpOnly["HTTPSEnable"] = number(0);
  EXPECT_EQ(base::proxyFor("https://publisher.no/", base::readProxySettings(httpOnly).settings),
            "");
}

TEST(SystemProxy, RefusesEachBadEntryAlone) {
  struct badCase {
    const char* what;
    proxyDictionary change;
    const char* problem;  // "" when the entry is used
  };
  const std::string longHost(300, 'a');
  const badCase cases[] = {
      {"empty host", {{"HTTPSProxy", text("")}}, "HTTPSEnable er 1, men HTTPSProxy mangler"},
      {"blank host", {{"HTTPSProxy", text("  ")}}, "HTTPSEnable er 1, men HTTPSProxy mangler"},
      {"port 0", {{"HTTPSPort", number(0)}}, "HTTPSPort er ikke et portnummer mellom 1 og 65535"},
      {"port 65536",
       {{"HTTPSPort", number(65536)}},
       "HTTPSPort er ikke et portnummer mellom 1 og 65535"},
      {"negative port",
       {{"HTTPSPort", number(-1)}},
       "HTTPSPort er ikke et portnummer mellom 1 og 65535"},
      {"port as text", {{"HTTPSPort", text("8443")}}, "HTTPSPort er ikke et tall"},
      {"enable as text", {{"HTTPSEnable", text("1")}}, "HTTPSEnable er ikke et tall"},
      {"host with a space",
       {{"HTTPSProxy", text("sproxy skole.no")}},
       "HTTPSProxy er ikke et gyldig vertsnavn"},
      {"host with a newline",
       {{"HTTPSProxy", text("sproxy.skole.no\nHTTPS_PROXY=evil")}},
       "HTTPSProxy er ikke et gyldig vertsnavn"},
      {"bracketed host with NUL and DEL",
       {{"HTTPSProxy", text(std::string("http://[::3\0\x7f]/", 15))}},
       "HTTPSProxy er ikke et gyldig vertsnavn"},
      {"bracketed host with a newline",
       {{"HTTPSProxy", text("[fd00::3\n]:8443")}},
       "HTTPSProxy er ikke et gyldig vertsnavn"},
      {"address with NUL",
       {{"HTTPSProxy", text(std::string("10.0.0.3\0x", 10))}},
       "HTTPSProxy er ikke et gyldig vertsnavn"},
      {"host with ESC",
       {{"HTTPSProxy", text("sproxy\x1b[2K.skole.no")}},
       "HTTPSProxy er ikke et gyldig vertsnavn"},
      {"host with @",
       {{"HTTPSProxy", text("user:pw@sproxy.skole.no")}},
       "HTTPSProxy er ikke et gyldig vertsnavn"},
      {"host too long", {{"HTTPSProxy", text(longHost)}}, "HTTPSProxy er ikke et gyldig vertsnavn"},
      {"host of dots", {{"HTTPSProxy", text("..")}}, "HTTPSProxy er ikke et gyldig vertsnavn"},
      {"host as number", {{"HTTPSProxy", number(7)}}, "HTTPSProxy er ikke en tekst"},
      {"another scheme",
       {{"HTTPSProxy", text("socks5://sproxy.skole.no")}},
       "HTTPSProxy er ikke en http-adresse"},
      {"credentials with a newline",
       {{"HTTPSProxy", text("http://u:p\n@sproxy.skole.no")}},
       "HTTPSProxy har et ugyldig brukernavn eller passord"},
      {"no port", {{"HTTPSPort", proxySettingValue{}}}, "HTTPSPort er ikke et tall"},
  };
  for (const badCase& c : cases) {
    proxyDictionary d = schoolSettings({});
    for (const auto& [key, value] : c.change) d[key] = value;
    const base::settingsReading r = base::readProxySettings(d);
    ASSERT_EQ(r.problems.size(), 1u) << c.what;
    EXPECT_EQ(r.problems[0], c.problem) << c.what;
    EXPECT_FALSE(r.settings.https) << c.what;
    // The other entry is still used.
    ASSERT_TRUE(r.settings.http) << c.what;
    EXPECT_EQ(r.settings.http->url, "http://proxy.skole.no:3128") << c.what;
    EXPECT_EQ(base::proxyFor("https://publisher.no/", r.settings), "") << c.what;
  }

  proxyDictionary missingPort = schoolSettings({});
  missingPort.erase("HTTPSPort");
  EXPECT_EQ(base::readProxySettings(missingPort).problems,
            std::vector<std::string>{"HTTPSPort mangler"});
  // An entry that is off is not read at all.
  proxyDictionary off = schoolSettings({});
  off["HTTPSEnable"] = number(0);
  off["HTTPSProxy"] = text("bad host\n");
  EXPECT_TRUE(base::readProxySettings(off).problems.empty());
}

TEST(SystemProxy, KeepsAProxyUrlsCredentialsOutOfTheLog) {
  proxyDictionary d = schoolSettings({});
  d["HTTPSProxy"] = text("http://elev%40skole:hemmelig@sproxy.skole.no/");
  const base::settingsReading r = base::readProxySettings(d);
  EXPECT_TRUE(r.problems.empty());
  ASSERT_TRUE(r.settings.https);
  EXPECT_EQ(r.settings.https->url, "http://elev%40skole:hemmelig@sproxy.skole.no:8443");
  EXPECT_EQ(r.settings.https->shown, "http://sproxy.skole.no:8443");
  EXPECT_EQ(base::proxyFor("https://publisher.no/", r.settings), r.settings.https->url);

  // A password a person typed may hold any of the characters that end a URL's
  // authority; none of it may reach the log.
  struct shownCase {
    const char* url;
    const char* shown;
  };
  const shownCase shownCases[] = {
      {"http://u:p@proxy:3128", "http://proxy:3128"},
      {"u:p@proxy:3128", "proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://elev:hemme#lig@proxy.skole.no:3128", "http://proxy.skole.no:3128"},
      {"http://elev:hem/me/lig@proxy.skole.no:3128/", "http://proxy.skole.no:3128/"},
      {"http://elev:hem?me=lig@proxy.skole.no:3128", "http://proxy.skole.no:3128"},
      {"http://elev:hem@me@lig@proxy.skole.no:3128", "http://proxy.skole.no:3128"},
      {"http://elev%40skole:hem%40melig@proxy.skole.no:3128", "http://proxy.skole.no:3128"},
      {"https://e:#/?@@proxy.skole.no", "https://proxy.skole.no"},
      {"elev:hemme#lig@proxy.skole.no:3128", "proxy.skole.no:3128"},
      // Whatever stands before the last '@' may be a password: a path with one is cut
      // there too, which loses the host from the line but never a secret.
      {"http://a@b:p@proxy:3128/x@y", "http://y"},
  };
  for (const shownCase& c : shownCases)
    EXPECT_EQ(base::withoutCredentials(c.url), c.shown) << c.url;

  // A bare IPv6 proxy is written bracketed, and a port in the host text counts when
  // the port key is absent.
  d = schoolSettings({});
  d["HTTPSProxy"] = text("fd00::3");
  d["HTTPProxy"] = text("proxy.skole.no:8080");
  d.erase("HTTPPort");
  const base::settingsReading v6 = base::readProxySettings(d);
  EXPECT_TRUE(v6.problems.empty()) << base::join(v6.problems, "; ");
  ASSERT_TRUE(v6.settings.https && v6.settings.http);
  EXPECT_EQ(v6.settings.https->url, "http://[fd00::3]:8443");
  EXPECT_EQ(v6.settings.http->url, "http://proxy.skole.no:8080");
}

TEST(SystemProxy, BoundsTheExceptionList) {
  std::vector<std::string> many;
  for (int i = 0; i < 10000; ++i) many.push_back("h" + std::to_string(i) + ".skole.no");
  base::settingsReading r = base::readProxySettings(schoolSettings(many));
  EXPECT_EQ(r.settings.exceptions.size(), base::kMaxProxyExceptions);
  EXPECT_EQ(r.problems, std::vector<std::string>{"ExceptionsList har 10000 unntak; bare de første "
                                                 "200 brukes"});
  EXPECT_EQ(base::proxyFor("https://h7.skole.no/", r.settings), "");
  EXPECT_TRUE(r.settings.https);

  r = base::readProxySettings(schoolSettings(
      {std::string(100000, 'x'), "a.no", "b c.no", "d.no\nNO_PROXY=*", "e,f.no", "", "  g.no  "}));
  EXPECT_EQ(r.settings.exceptions, (std::vector<std::string>{"a.no", "g.no"}));
  EXPECT_EQ(r.problems, std::vector<std::string>{"4 unntak i ExceptionsList er for lange eller har "
                                                 "ugyldige tegn og brukes ikke"});
  for (const std::string& p : r.problems) EXPECT_LT(p.size(), 200u);

  proxyDictionary notList = schoolSettings({});
  notList["ExceptionsList"] = text("*.skole.no");
  EXPECT_EQ(base::readProxySettings(notList).problems,
            std::vector<std::string>{"ExceptionsList er ikke en liste"});
}

TEST(SystemProxy, GivesTheDownloadingCommandsGosForms) {
  const base::systemProxySettings s =
      base::readProxySettings(
          schoolSettings({"*.skole.no", ".intern.no", "bare.no", "169.254/16", "10.0.0.0/8",
                          "fd00::/8", "[2001:db8::1]", "møte.no", "10.1/", "*"}))
          .settings;
  const auto vars = base::proxyVariables(s, s.http->url, s.https->url);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"HTTP_PROXY", "http://proxy.skole.no:3128"},
      {"http_proxy", "http://proxy.skole.no:3128"},
      {"HTTPS_PROXY", "http://sproxy.skole.no:8443"},
      {"https_proxy", "http://sproxy.skole.no:8443"},
      {"NO_PROXY",
       "skole.no,intern.no,bare.no,169.254.0.0/16,10.0.0.0/8,fd00::/8,2001:db8::1,xn--mte-0na.no,*,"
       "localhost,127.0.0.1"},
      {"no_proxy",
       "skole.no,intern.no,bare.no,169.254.0.0/16,10.0.0.0/8,fd00::/8,2001:db8::1,xn--mte-0na.no,*,"
       "localhost,127.0.0.1"},
  };
  EXPECT_EQ(vars, expected);

  // The forms given to the commands mean there, by Go's rules, what the Mac's mean here.
  base::systemProxySettings withoutAll = s;
  withoutAll.exceptions.pop_back();  // "*"
  const auto varsWithoutAll = base::proxyVariables(withoutAll, "", "http://p:1");
  ASSERT_EQ(varsWithoutAll.size(), 4u);
  const base::proxyEnvironment env{.httpsProxy = "http://p:1", .noProxy = varsWithoutAll[2].second};
  for (const char* url :
       {"https://skole.no/", "https://www.skole.no/", "https://x.intern.no/",
        "https://169.254.1.1/", "https://10.9.9.9/", "https://[fd00::9]/", "https://[2001:db8::1]/",
        "https://xn--mte-0na.no/", "https://bare.no/"}) {
    EXPECT_EQ(base::proxyFor(url, withoutAll), "") << url;
    EXPECT_EQ(base::proxyFor(url, env), "") << url;
  }
  EXPECT_EQ(base::proxyFor("https://publisher.no/", env), "http://p:1");

  EXPECT_TRUE(base::proxyVariables(s, "", "").empty());
  const auto httpsOnly = base::proxyVariables({}, "", "http://p:1");
  ASSERT_EQ(httpsOnly.size(), 4u);
  EXPECT_EQ(httpsOnly[0], (std::pair<std::string, std::string>{"HTTPS_PROXY", "http://p:1"}));
  EXPECT_EQ(httpsOnly[2].second, "localhost,127.0.0.1");
}

TEST(SystemProxy, ReadsAutoConfiguration) {
  proxyDictionary d = {{"ProxyAutoConfigEnable", number(1)},
                       {"ProxyAutoConfigURLString", text("http://wpad.skole.no/proxy.pac")}};
  base::settingsReading r = base::readProxySettings(d);
  EXPECT_TRUE(r.settings.autoConfig);
  EXPECT_EQ(r.settings.autoConfigUrl, "http://wpad.skole.no/proxy.pac");
  EXPECT_TRUE(r.settings.anyProxy());
  // Not evaluated here: only the Mac can run the script.
  EXPECT_EQ(base::proxyFor("https://publisher.no/", r.settings), "");

  d["ProxyAutoConfigURLString"] = text("http://wpad.skole.no/a b.pac");
  r = base::readProxySettings(d);
  EXPECT_FALSE(r.settings.autoConfig);
  EXPECT_EQ(r.problems,
            std::vector<std::string>{"ProxyAutoConfigURLString er ikke en gyldig adresse"});

  r = base::readProxySettings({{"ProxyAutoDiscoveryEnable", number(1)}});
  EXPECT_TRUE(r.settings.autoDiscovery);

  r = base::readProxySettings({{"ProxyAutoConfigEnable", number(1)}});
  EXPECT_FALSE(r.settings.anyProxy());
  EXPECT_EQ(r.problems, std::vector<std::string>{
                            "ProxyAutoConfigEnable er 1, men verken ProxyAutoConfigURLString "
                            "eller ProxyAutoConfigJavaScript er gitt"});
}

// Device management may write the script itself into the settings in place of its address.
TEST(SystemProxy, ReadsAnAutoConfigurationScriptInTheSettings) {
  const std::string script =
      "function FindProxyForURL(url, host) {\n  return \"PROXY proxy.skole.no:3128\";\n}\n";
  proxyDictionary d = {{"ProxyAutoConfigEnable", number(1)},
                       {"ProxyAutoConfigJavaScript", text(script)}};
  base::settingsReading r = base::readProxySettings(d);
  EXPECT_TRUE(r.problems.empty());
  EXPECT_TRUE(r.settings.autoConfig);
  EXPECT_TRUE(r.settings.anyProxy());
  EXPECT_EQ(r.settings.autoConfigScript, script);
  EXPECT_EQ(r.settings.autoConfigUrl, "");
  EXPECT_EQ(base::proxyFor("https://publisher.no/", r.settings), "");

  // An address as well: the address is what the Mac fetches and runs.
  d["ProxyAutoConfigURLString"] = text("http://wpad.skole.no/proxy.pac");
  r = base::readProxySettings(d);
  EXPECT_EQ(r.settings.autoConfigUrl, "http://wpad.skole.no/proxy.pac");
  EXPECT_EQ(r.settings.autoConfigScript, "");

  // Not enabled: neither is used.
  r = base::readProxySettings({{"ProxyAutoConfigJavaScript", text(script)}});
  EXPECT_FALSE(r.settings.anyProxy());

  // An empty script, or one of another kind, is no script; an absurdly long one is not run,
  // and its text is never logged.
  for (const proxySettingValue& bad :
       {text(""), number(7), text(std::string(base::kMaxAutoConfigScriptBytes + 1, 'x'))}) {
    r = base::readProxySettings(
        {{"ProxyAutoConfigEnable", number(1)}, {"ProxyAutoConfigJavaScript", bad}});
    EXPECT_FALSE(r.settings.anyProxy());
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].find("xxx"), std::string::npos);
  }
  EXPECT_FALSE(base::readProxySettings({}).settings.anyProxy());
}

}  // namespace
