#include "bridge/desktop.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/run_log.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

using Desktop = testsupport::macToolsTest;

// The two AppleScript texts osascript gets, written out in full: the dialog's answer and
// the notification's title depend on every word of them.
const std::string kDialogScript =
    "on run argv\n\tset msg to item 1 of argv\n\tset dflt to item 2 of argv\n\tset btns to "
    "items 3 thru -1 of argv\n\tactivate\n\tset r to display dialog msg with title "
    "\"Fjelltavlaren\" buttons btns default button dflt with icon note\n\treturn button "
    "returned of r\nend run";
const std::string kNotificationScript =
    "on run argv\n\tdisplay notification (item 1 of argv) with title \"Fjelltavlaren\"\nend "
    "run";

TEST_F(Desktop, DialogPassesEveryTextAsItsOwnArgument) {
  const std::string message = "Hva nå?\n\n«Sitat» med \"anførsel\" – æøå …\\ $(x) end";
  answers("Vis logg\n");
  EXPECT_EQ(bridge::dialog(message, "OK", {"Vis logg", "OK"}), "Vis logg");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["tool"], "osascript");
  std::vector<std::string> argv = c[0]["argv"];
  EXPECT_EQ(argv, (std::vector<std::string>{"-e", kDialogScript, message, "OK", "Vis logg", "OK"}));
}

TEST_F(Desktop, ANulInATextIsNoCut) {
  // A dialog leaves it out with the other control characters; a notice gets U+FFFD in
  // its place, as any argument does.
  answers("OK\n");
  EXPECT_EQ(bridge::dialog(std::string("før\0etter", sizeof "før\0etter" - 1), "OK", {"OK"}), "OK");
  bridge::notify(std::string("a\0b", sizeof "a\0b" - 1));
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["argv"][2], "føretter");
  EXPECT_EQ(c[1]["argv"][2],
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(Desktop, ADialogShowsLineFeedsButNoOtherControlCharacters) {
  answers("OK\n");
  EXPECT_EQ(bridge::dialog("Serveren sa:\n\x1b[31mfeil\r\tslutt\x7f", "OK", {"OK"}), "OK");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["argv"][2], "Serveren sa:\n[31mfeilslutt");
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
  EXPECT_EQ(argv, (std::vector<std::string>{"-e", kNotificationScript, "Starter språkmodellen …"}));
  std::string log = testsupport::readFile(dir_ / "log");
  EXPECT_EQ(log.substr(8), "  Starter språkmodellen …\n");
}

TEST_F(Desktop, TheHeartbeatNotifiesTheWholeMinutesSoFar) {
  bridge::progressTick beat = bridge::heartbeat();
  EXPECT_EQ(beat.interval, std::chrono::minutes(5));
  using namespace std::chrono_literals;
  beat.onTick(5min + 10ms);
  beat.onTick(10min + 59s);
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["argv"][2], "Fjelltavlaren arbeider fortsatt … (5 min så langt)");
  EXPECT_EQ(c[1]["argv"][2], "Fjelltavlaren arbeider fortsatt … (10 min så langt)");
}

TEST_F(Desktop, WithoutOsascriptDialogsAreUnansweredAndNoticesStillLogged) {
  bridge::runDesktopToolsFrom(dir_.path());  // a folder without the tools
  EXPECT_EQ(bridge::dialog("Hei", "OK", {"OK"}), "");
  bridge::notify("Laster ned Ollama …");
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(testsupport::readFile(dir_ / "log").find("  Laster ned Ollama …\n"), std::string::npos);
}

TEST_F(Desktop, TheToolsRunFromTheirOwnFolderNeverFromOneEarlierInPath) {
  // As another account's osascript in /opt/homebrew/bin would be: first on PATH.
  std::string decoys = dir_ / "decoys";
  std::string ran = dir_ / "decoy-ran";
  std::filesystem::create_directories(decoys);
  for (const char* tool : {"osascript", "open"}) {
    testsupport::writeFile(decoys + "/" + tool, "#!/bin/sh\necho \"$0\" >> '" + ran + "'\n", 0755);
  }
  ScopedEnv path("PATH", decoys + ":" + testsupport::testingDir() + "/fake_tools:/usr/bin:/bin");
  answers("OK\n");
  EXPECT_EQ(bridge::dialog("Hei", "OK", {"OK"}), "OK");
  bridge::notify("Hei");
  EXPECT_FALSE(bridge::openAddress("https://podman.io/"));
  EXPECT_FALSE(testsupport::exists(ran)) << testsupport::readFile(ran);
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2]["tool"], "open");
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
