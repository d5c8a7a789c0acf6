#include "bridge/desktop.hpp"

#include <gtest/gtest.h>

#include "runtime/run_log.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

using Desktop = testsupport::macToolsTest;

TEST_F(Desktop, DialogPassesEveryTextAsItsOwnArgument) {
  const std::string message = "Hva nå?\n\n«Sitat» med \"anførsel\" – æøå …\\ $(x) end";
  answers("Vis logg\n");
  EXPECT_EQ(bridge::dialog(message, "OK", {"Vis logg", "OK"}), "Vis logg");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["tool"], "osascript");
  std::vector<std::string> argv = c[0]["argv"];
  EXPECT_EQ(argv, (std::vector<std::string>{"-e", bridge::kDialogScript, message, "OK", "Vis logg",
                                            "OK"}));
}

TEST_F(Desktop, DialogAnswers) {
  struct answerCase {
    const char* queue;
    std::vector<std::string> buttons;
    const char* expected;
    std::vector<std::string> argvButtons;
  };
  const answerCase cases[] = {
      {"", {}, "Fortsett", {"Fortsett"}},  // no buttons: one, the default
      {"Les lisensen  \n",
       {"Avbryt", "Les lisensen", "Fortsett"},
       "Les lisensen",
       {"Avbryt", "Les lisensen", "Fortsett"}},
      {"!fail\n", {"Avbryt", "Fortsett"}, "", {"Avbryt", "Fortsett"}},
  };
  for (const answerCase& a : cases) {
    SCOPED_TRACE(a.queue);
    answers(a.queue);
    testsupport::writeFile(dir_ / "record", "");
    EXPECT_EQ(bridge::dialog("Spørsmål", "Fortsett", a.buttons), a.expected);
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    std::vector<std::string> argv = c[0]["argv"];
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.end()), a.argvButtons);
  }
}

TEST_F(Desktop, NoticesAreLoggedAndSent) {
  bridge::notify("Starter språkmodellen …");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  std::vector<std::string> argv = c[0]["argv"];
  EXPECT_EQ(argv, (std::vector<std::string>{"-e", bridge::kNotificationScript,
                                            "Starter språkmodellen …"}));
  std::string log = testsupport::readFile(dir_ / "log");
  EXPECT_EQ(log.substr(8), "  Starter språkmodellen …\n");
}

TEST_F(Desktop, WithoutOsascriptDialogsAreUnansweredAndNoticesStillLogged) {
  ScopedEnv bare("PATH", dir_.path());
  EXPECT_EQ(bridge::dialog("Hei", "OK", {"OK"}), "");
  bridge::notify("Laster ned Ollama …");
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(testsupport::readFile(dir_ / "log").find("  Laster ned Ollama …\n"), std::string::npos);
}

TEST_F(Desktop, OpenOperationsPassTheirArgumentsAndReportFailure) {
  std::string page = dir_ / "side.html";
  testsupport::writeFile(page, "<html></html>");
  EXPECT_FALSE(bridge::openAddress("https://podman.io/"));
  EXPECT_FALSE(bridge::openWithApplication("Console", dir_ / "log"));
  EXPECT_FALSE(bridge::openDocument(page));
  base::error missingApp = bridge::openWithApplication(dir_ / "Firefox.app", page);
  EXPECT_TRUE(missingApp);
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0]["argv"], nlohmann::json::array({"https://podman.io/"}));
  EXPECT_EQ(c[1]["argv"], nlohmann::json::array({"-a", "Console", dir_ / "log"}));
  EXPECT_EQ(c[2]["argv"], nlohmann::json::array({page}));
  EXPECT_EQ(c[3]["tool"], "open");
}

}  // namespace
