#include "page/page_open.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "runtime/paths.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::writeFile;

// The stand-in open in a scratch home that holds the page; Firefox is a folder the
// tests create where they want one.
class PageOpen : public testsupport::macToolsTest {
 protected:
  void SetUp() override {
    macToolsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(testsupport::makeSupportDir());
    writeFile(runtime::htmlPath(), "<html><body>Fjelltavlaren</body></html>\n");
  }

  std::string homeFirefox() { return dir_ / "home/Applications/Firefox.app"; }
  // Where a test puts the system-wide Firefox, as /Applications cannot be made here.
  std::string systemFirefox() { return dir_ / "root/Applications/Firefox.app"; }

  void install(const std::string& app) {
    std::error_code ec;
    std::filesystem::create_directories(app, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The argv of every open call, in order.
  std::vector<std::vector<std::string>> opened() {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls()) {
      EXPECT_EQ(call["tool"], "open");
      out.push_back(call["argv"].get<std::vector<std::string>>());
    }
    return out;
  }
  std::vector<std::string> withApp(const std::string& app) {
    return {"-a", app, runtime::htmlPath()};
  }
  std::vector<std::string> withDefaultApp() { return {runtime::htmlPath()}; }

  // The real list starts with /Applications, which only a Mac may have.
  bool systemFirefoxInstalled() { return testsupport::exists("/Applications/Firefox.app"); }

  ScopedEnv home_{"HOME", dir_ / "home"};
};

TEST_F(PageOpen, FirefoxIsLookedForInApplicationsThenInTheUsersOwn) {
  EXPECT_EQ(page::browserCandidates(),
            (std::vector<std::string>{"/Applications/Firefox.app", homeFirefox()}));
}

TEST_F(PageOpen, FirefoxOnlyInTheUsersApplicationsIsUsed) {
  if (systemFirefoxInstalled()) GTEST_SKIP() << "/Applications/Firefox.app exists here";
  install(homeFirefox());
  EXPECT_FALSE(page::openPage());
  EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{withApp(homeFirefox())}));
}

TEST_F(PageOpen, WithoutFirefoxTheDefaultApplicationOpensThePage) {
  if (systemFirefoxInstalled()) GTEST_SKIP() << "/Applications/Firefox.app exists here";
  EXPECT_FALSE(page::openPage());
  EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{withDefaultApp()}));
}

TEST_F(PageOpen, AFirefoxThatFailsGivesWayToTheNextCandidateThenTheDefault) {
  struct openCase {
    const char* name;
    bool systemInstalled, homeInstalled;
    std::vector<std::string> failing;  // apps whose open calls fail
    std::vector<std::vector<std::string>> expected;
  };
  const openCase cases[] = {
      {"first works", true, true, {}, {withApp(systemFirefox())}},
      {"first fails",
       true,
       true,
       {systemFirefox()},
       {withApp(systemFirefox()), withApp(homeFirefox())}},
      {"both fail",
       true,
       true,
       {systemFirefox(), homeFirefox()},
       {withApp(systemFirefox()), withApp(homeFirefox()), withDefaultApp()}},
      {"only the first, failing",
       true,
       false,
       {systemFirefox()},
       {withApp(systemFirefox()), withDefaultApp()}},
      {"only the second, failing",
       false,
       true,
       {homeFirefox()},
       {withApp(homeFirefox()), withDefaultApp()}},
  };
  for (const openCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "root", ec);
    std::filesystem::remove_all(dir_ / "home/Applications", ec);
    writeFile(dir_ / "record", "");
    writeFile(dir_ / "log", "");
    if (c.systemInstalled) install(systemFirefox());
    if (c.homeInstalled) install(homeFirefox());
    std::vector<std::string> fragments;
    for (const auto& app : c.failing) fragments.push_back("-a " + app + " ");
    failOpenFor(fragments);
    base::error err = page::openPage({systemFirefox(), homeFirefox()});
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(opened(), c.expected);
    // Each browser that could not take the page is logged before the next is tried.
    std::vector<std::string> logged;
    for (const std::string& line : base::split(log(), '\n')) {
      std::size_t at = line.find("Klarte ikke å åpne siden i ");
      if (at != std::string::npos) logged.push_back(line.substr(at));
    }
    ASSERT_EQ(logged.size(), c.failing.size()) << log();
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i].rfind("Klarte ikke å åpne siden i " + c.failing[i] + ": ", 0), 0u)
          << logged[i];
    }
  }
}

TEST_F(PageOpen, WhenNothingCanOpenThePageTheFailureIsWrapped) {
  install(systemFirefox());
  install(homeFirefox());
  failOpenFor({runtime::htmlPath()});  // every call names the page
  base::error err = page::openPage({systemFirefox(), homeFirefox()});
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.cause());
  EXPECT_EQ(err.message(), "klarte ikke å åpne fjelltavlaren.html: " + err.cause().message());
  const bridge::cmdError* failed = base::findPayload<bridge::cmdError>(err);
  ASSERT_NE(failed, nullptr);
  // By its full path, as the desktop tools are run.
  EXPECT_EQ(failed->cmd, testsupport::testingDir() + "/fake_tools/open " + runtime::htmlPath());
  EXPECT_EQ(failed->code, 1);
  EXPECT_NE(failed->output.find("LSOpenURLsWithRole() failed"), std::string::npos)
      << failed->output;
  EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{
                          withApp(systemFirefox()), withApp(homeFirefox()), withDefaultApp()}));
}

}  // namespace
