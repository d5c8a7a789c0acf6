#include "runtime/proxy_in_use.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "runtime/proxy_dictionary_file.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A run of the choice with the given variables and settings file, and what it logged.
struct decided {
  runtime::proxySource source;
  std::vector<std::string> logLines;
};

// What the test's auto-configuration says: a script that cannot be fetched, as on a Mac
// whose school network is out of reach.
constexpr const char* kScriptFails = "skriptet for automatisk proxy-oppsett kunne ikke hentes";

class ProxySourceTest : public ::testing::Test {
 protected:
  // The settings come from the test's file on every platform, never from the Mac the test
  // runs on; each reading is counted.
  decided decide(const std::optional<std::string>& settingsJson,
                 const std::optional<std::string>& httpsProxy = std::nullopt) {
    ScopedEnv a("HTTP_PROXY", std::nullopt), b("http_proxy", std::nullopt),
        c("HTTPS_PROXY", httpsProxy), d("https_proxy", std::nullopt), e("NO_PROXY", std::nullopt),
        f("no_proxy", std::nullopt);
    if (settingsJson) testsupport::writeFile(settingsPath(), *settingsJson);
    runtime::macProxyReaders readers{
        .dictionary =
            [this] {
              ++dictionaryReads_;
              return runtime::readProxyDictionaryFile(settingsPath());
            },
        .autoConfig =
            [this](const base::systemProxySettings& settings, std::string_view url) {
              scriptRunsFor_.emplace_back(url);
              scriptsGiven_.push_back(settings.autoConfigScript);
              if (scriptAnswer_) return runtime::autoConfigAnswer{*scriptAnswer_, {}};
              return runtime::autoConfigAnswer{"", base::newError(kScriptFails)};
            }};
    return {runtime::proxySource::fromHost(std::move(readers)), logged()};
  }
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    for (const std::string& line : base::split(testsupport::readFile(logPath()), '\n')) {
      // "HH:MM:SS  text"
      if (line.size() > 10) lines.push_back(line.substr(10));
    }
    testsupport::writeFile(logPath(), "");
    return lines;
  }
  std::string settingsPath() const { return dir_ / "proxy.json"; }
  std::string logPath() const { return dir_ / "run.log"; }

  void SetUp() override { ASSERT_TRUE(runtime::openRunLog(logPath())); }
  void TearDown() override { runtime::closeRunLog(); }

  TempDir dir_;
  int dictionaryReads_ = 0;
  std::vector<std::string> scriptRunsFor_;
  std::vector<std::string> scriptsGiven_;
  std::optional<std::string> scriptAnswer_;  // what a script that runs answers
};

const char* const kSchool = R"({"HTTPEnable": 1, "HTTPProxy": "proxy.skole.no", "HTTPPort": 3128,
  "HTTPSEnable": 1, "HTTPSProxy": "http://elev:hemmelig@sproxy.skole.no", "HTTPSPort": 8443,
  "ExceptionsList": ["*.skole.no", "169.254/16"], "ExcludeSimpleHostnames": 1, "FTPPassive": 1,
  "SOCKSProxy": {"ukjent": [1, 2]}})";

TEST_F(ProxySourceTest, TakesTheMacsSettingsWhenNoVariableIsSet) {
  decided d = decide(kSchool);
  EXPECT_EQ(d.source.from(), runtime::proxySource::origin::macSettings);
  EXPECT_EQ(d.logLines, std::vector<std::string>{"Bruker proxyen fra nettverksinnstillingene til "
                                                 "Mac-en: http://sproxy.skole.no:8443"});
  EXPECT_EQ(d.source.proxyFor("https://publisher.no/x"),
            "http://elev:hemmelig@sproxy.skole.no:8443");
  EXPECT_EQ(d.source.proxyFor("http://publisher.no/x"), "http://proxy.skole.no:3128");
  EXPECT_EQ(d.source.proxyFor("https://www.skole.no/"), "");
  EXPECT_EQ(d.source.proxyFor("http://skrivar/"), "");
  EXPECT_EQ(d.source.proxyFor("http://127.0.0.1:11434/"), "");
  const runtime::proxyVariableList vars = d.source.variablesForDownloads();
  ASSERT_EQ(vars.size(), 6u);
  EXPECT_EQ(vars[2], (std::pair<std::string, std::string>{
                         "HTTPS_PROXY", "http://elev:hemmelig@sproxy.skole.no:8443"}));
  EXPECT_EQ(vars[4], (std::pair<std::string, std::string>{
                         "NO_PROXY", "skole.no,169.254.0.0/16,localhost,127.0.0.1"}));
  // The password is used, never logged.
  for (const std::string& line : d.logLines) EXPECT_EQ(line.find("hemmelig"), std::string::npos);
}

TEST_F(ProxySourceTest, TheVariablesWinAndTheSettingsAreNotRead) {
  // A settings file that would be logged as unreadable shows whether it was read.
  decided d = decide(std::string("not json"), "http://u:pw@variabel:3128");
  EXPECT_EQ(d.source.from(), runtime::proxySource::origin::environment);
  EXPECT_EQ(d.logLines,
            std::vector<std::string>{"Bruker proxyen fra miljøvariablene: http://variabel:3128"});
  EXPECT_EQ(d.source.proxyFor("https://publisher.no/"), "http://u:pw@variabel:3128");
  // The commands inherit the variables themselves.
  EXPECT_TRUE(d.source.variablesForDownloads().empty());
  EXPECT_EQ(dictionaryReads_, 0);

  // A variable's line break stays out of the log's lines, and its length is bounded.
  d = decide(std::nullopt, "http://variabel:3128\n12:00:00  Falsk linje" + std::string(5000, 'x'));
  ASSERT_EQ(d.logLines.size(), 1u);
  EXPECT_EQ(
      d.logLines[0].rfind("Bruker proxyen fra miljøvariablene: http://variabel:3128 12:00:00", 0),
      0u)
      << d.logLines[0];
  EXPECT_LT(d.logLines[0].size(), 400u);
}

// Go reads a '#' in a typed password as the start of a fragment: the downloading
// commands get such a value again, its user information percent-encoded.
TEST_F(ProxySourceTest, AVariablesTypedPasswordReachesTheCommandsEncoded) {
  decided d = decide(std::nullopt, "http://elev:hemme#lig@variabel:3128");
  EXPECT_EQ(d.source.from(), runtime::proxySource::origin::environment);
  const std::string encoded = "http://elev:hemme%23lig@variabel:3128";
  EXPECT_EQ(d.source.variablesForDownloads(),
            (runtime::proxyVariableList{{"HTTPS_PROXY", encoded}, {"https_proxy", encoded}}));

  // From the settings, too.
  d = decide(
      R"({"HTTPSEnable": 1, "HTTPSProxy": "http://elev:a b/c?d@e@sproxy", "HTTPSPort": 8443})");
  const std::string settings = "http://elev:a%20b%2Fc%3Fd%40e@sproxy:8443";
  EXPECT_EQ(d.source.variablesForDownloads(),
            (runtime::proxyVariableList{{"HTTPS_PROXY", settings},
                                        {"https_proxy", settings},
                                        {"NO_PROXY", "localhost,127.0.0.1"},
                                        {"no_proxy", "localhost,127.0.0.1"}}));
  EXPECT_EQ(d.source.proxyFor("https://publisher.no/"), "http://elev:a b/c?d@e@sproxy:8443");
}

TEST_F(ProxySourceTest, AVariablesPasswordAndControlCharactersNeverReachTheLog) {
  struct variableCase {
    std::string value;
    const char* logged;
  };
  const variableCase cases[] = {
      {"http://elev:hemme#lig@proxy.skole.no:3128",
       "Bruker proxyen fra miljøvariablene: http://proxy.skole.no:3128"},
      {"http://elev:hem/me?lig@proxy.skole.no:3128",
       "Bruker proxyen fra miljøvariablene: http://proxy.skole.no:3128"},
      {"elev:hem@me%40lig@proxy.skole.no:3128",
       "Bruker proxyen fra miljøvariablene: http://proxy.skole.no:3128"},
      // A carriage return, an escape sequence and DEL: each could hide or rewrite what
      // a terminal shows of the log.
      {"http://proxy.skole.no:3128\r12:00:00  Falsk\x1b[2K\x7flinje",
       "Bruker proxyen fra miljøvariablene: http://proxy.skole.no:3128"},
  };
  for (const variableCase& c : cases) {
    decided d = decide(std::nullopt, c.value);
    ASSERT_EQ(d.logLines.size(), 1u) << c.value;
    const std::string& line = d.logLines[0];
    EXPECT_EQ(line.rfind(c.logged, 0), 0u) << line;
    EXPECT_EQ(line.find("hem"), std::string::npos) << line;
    for (char ch : line) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "byte " << int(b) << " in " << line;
    }
  }
}

TEST_F(ProxySourceTest, ASeamFileThatCannotBeReadGivesNoProxyAndOneLine) {
  struct seamCase {
    const char* what;
    std::optional<std::string> content;  // none: the file is missing
    const char* logged;                  // how the one line begins
  };
  const std::string deep = "{\"HTTPEnable\": " + std::string(200000, '[');
  const seamCase cases[] = {
      {"missing", std::nullopt, "Proxy-oppsettet til Mac-en kunne ikke leses: klarte ikke å åpne "},
      {"empty", std::string(""), "Proxy-oppsettet til Mac-en kunne ikke leses: ugyldig JSON"},
      {"not JSON", std::string("HTTPEnable = 1"),
       "Proxy-oppsettet til Mac-en kunne ikke leses: ugyldig JSON"},
      {"deeply nested", deep, "Proxy-oppsettet til Mac-en kunne ikke leses: ugyldig JSON"},
      {"an array", std::string("[1]"), "Proxy-oppsettet til Mac-en kunne ikke leses: "},
      {"two objects", std::string(R"({"HTTPEnable": 1} {})"),
       "Proxy-oppsettet til Mac-en kunne ikke leses: "},
  };
  for (const seamCase& c : cases) {
    std::remove(settingsPath().c_str());
    decided d = decide(c.content);
    EXPECT_EQ(d.source.from(), runtime::proxySource::origin::none) << c.what;
    ASSERT_EQ(d.logLines.size(), 1u) << c.what;
    EXPECT_EQ(d.logLines[0].rfind(c.logged, 0), 0u) << c.what << ": " << d.logLines[0];
    EXPECT_LT(d.logLines[0].size(), 700u) << c.what;
    EXPECT_EQ(d.source.proxyFor("https://publisher.no/"), "") << c.what;
    EXPECT_TRUE(d.source.variablesForDownloads().empty()) << c.what;
  }
}

TEST_F(ProxySourceTest, LogsEachBadEntryAndUsesTheRest) {
  decided d = decide(R"({"HTTPEnable": 1, "HTTPProxy": "proxy.skole.no", "HTTPPort": "3128",
    "HTTPSEnable": 1, "HTTPSProxy": "sproxy.skole.no\nHTTP_PROXY=x", "HTTPSPort": 8443,
    "ExceptionsList": [")" +
                     std::string(100000, 'x') + R"(", 7, "a.no"]})");
  EXPECT_EQ(d.source.from(), runtime::proxySource::origin::none);
  EXPECT_EQ(
      d.logLines,
      (std::vector<std::string>{
          "Proxy-oppsettet til Mac-en kunne ikke leses: HTTPPort er ikke et tall",
          "Proxy-oppsettet til Mac-en kunne ikke leses: HTTPSProxy er ikke et gyldig vertsnavn",
          "Proxy-oppsettet til Mac-en kunne ikke leses: 2 unntak i ExceptionsList er for lange "
          "eller har ugyldige tegn og brukes ikke"}));
  EXPECT_TRUE(d.source.variablesForDownloads().empty());
}

TEST_F(ProxySourceTest, AnAutoConfigurationThatCannotRunIsLoggedOnceAndGoesDirect) {
  decided d = decide(R"({"ProxyAutoConfigEnable": 1,
    "ProxyAutoConfigURLString": "http://u:pw@wpad.skole.no/proxy.pac",
    "ExceptionsList": ["*.skole.no"]})");
  EXPECT_EQ(d.source.from(), runtime::proxySource::origin::macSettings);
  EXPECT_EQ(d.logLines, std::vector<std::string>{"Bruker det automatiske proxy-oppsettet fra "
                                                 "nettverksinnstillingene til Mac-en: "
                                                 "http://wpad.skole.no/proxy.pac"});
  EXPECT_EQ(d.source.proxyFor("https://publisher.no/"), "");
  EXPECT_EQ(d.source.proxyFor("https://publisher.no/igjen"), "");
  EXPECT_EQ(logged(), std::vector<std::string>{"Proxy-oppsettet til Mac-en kunne ikke leses: " +
                                               std::string(kScriptFails)});
  // Once failed, the script is not asked again in this run.
  EXPECT_EQ(scriptRunsFor_, std::vector<std::string>{"https://publisher.no/"});
  EXPECT_TRUE(d.source.variablesForDownloads().empty());

  d = decide(R"({"ProxyAutoDiscoveryEnable": 1})");
  EXPECT_EQ(d.logLines, std::vector<std::string>{"Bruker det automatiske proxy-oppsettet fra "
                                                 "nettverksinnstillingene til Mac-en: søkes på "
                                                 "nettverket"});
  EXPECT_EQ(d.source.proxyFor("https://publisher.no/"), "");
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(ProxySourceTest, AScriptInTheSettingsIsRunForEachAddress) {
  scriptAnswer_ = "http://proxy.skole.no:3128";
  decided d = decide(R"({"ProxyAutoConfigEnable": 1, "ExceptionsList": ["*.skole.no"],
    "ProxyAutoConfigJavaScript": "function FindProxyForURL(url, host) { return \"PROXY proxy.skole.no:3128\"; }"})");
  EXPECT_EQ(d.source.from(), runtime::proxySource::origin::macSettings);
  EXPECT_EQ(d.logLines, std::vector<std::string>{"Bruker det automatiske proxy-oppsettet fra "
                                                 "nettverksinnstillingene til Mac-en: skriptet i "
                                                 "innstillingene"});
  EXPECT_EQ(d.source.proxyFor("https://publisher.no/x"), "http://proxy.skole.no:3128");
  // The exceptions go direct before the script is asked.
  EXPECT_EQ(d.source.proxyFor("https://www.skole.no/"), "");
  const runtime::proxyVariableList vars = d.source.variablesForDownloads();
  ASSERT_EQ(vars.size(), 6u);
  EXPECT_EQ(vars[2],
            (std::pair<std::string, std::string>{"HTTPS_PROXY", "http://proxy.skole.no:3128"}));
  EXPECT_EQ(scriptRunsFor_,
            (std::vector<std::string>{"https://publisher.no/x", "https://registry.ollama.ai/",
                                      "http://registry.ollama.ai/"}));
  // The script handed to the Mac's runner is the one the settings hold.
  ASSERT_FALSE(scriptsGiven_.empty());
  EXPECT_EQ(scriptsGiven_[0],
            "function FindProxyForURL(url, host) { return \"PROXY proxy.skole.no:3128\"; }");
}

}  // namespace
