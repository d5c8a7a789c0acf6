#include "launcher/startup.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <regex>

#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

class RunLog : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override {
    runtime::closeRunLog();
    ::umask(oldMask_);
  }
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  ScopedEnv pathEnv_{"PATH", "/usr/bin:/bin"};
  mode_t oldMask_ = 0;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(RunLog, FreshAccountGetsDirectoriesHeaderAndLines) {
  launcher::prepareStartup();
  EXPECT_EQ(modeOf(runtime::supportDir()), 0755);
  EXPECT_EQ(modeOf(home_ / "Library/Logs"), 0755);
  EXPECT_EQ(modeOf(runtime::logPath()), 0644);
  EXPECT_EQ(std::string(std::getenv("PATH")).substr(0, 15), "/opt/local/bin:");

  runtime::logf("Ollama svarer allerede på {}", "http://127.0.0.1:11434");
  runtime::logf("100 % ferdig, {{ok}} «æøå» …");
  runtime::logf("{}", "en\nlinje");
  runtime::logf("{}", runtime::commandOutput{"to\nlinjer"});
  std::string log = testsupport::readFile(runtime::logPath());
  std::regex expected(
      "\n===== Fjelltavlaren 1\\.2 – \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d =====\n"
      "\\d\\d:\\d\\d:\\d\\d  Ollama svarer allerede på http://127\\.0\\.0\\.1:11434\n"
      "\\d\\d:\\d\\d:\\d\\d  100 % ferdig, \\{ok\\} «æøå» …\n"
      "\\d\\d:\\d\\d:\\d\\d  en\\\\nlinje\n"
      "\\d\\d:\\d\\d:\\d\\d  to\nlinjer\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(RunLog, LaterRunsOnlyAppend) {
  launcher::prepareStartup();
  runtime::logf("first");
  runtime::closeRunLog();
  launcher::prepareStartup();
  runtime::logf("second");
  std::string log = testsupport::readFile(runtime::logPath());
  EXPECT_NE(log.find("first\n\n===== Fjelltavlaren"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 7), "second\n");
}

TEST_F(RunLog, UnusableLogLocationMeansNoLogAndNoCrash) {
  // A file where the Logs directory should be: works even for root, unlike chmod.
  ::mkdir((home_ / "Library").c_str(), 0755);
  testsupport::writeFile(home_ / "Library/Logs", "not a directory");
  launcher::prepareStartup();
  EXPECT_FALSE(runtime::runLogOpen());
  runtime::logf("nothing happens {}", 1);
  EXPECT_TRUE(testsupport::exists(runtime::supportDir()));
}

// A FIFO at the log's path would block an ordinary open until someone reads it. The
// start-up runs in a child so that a regression fails here instead of hanging the test.
TEST_F(RunLog, AFifoAtTheLogPathNeitherBlocksNorBecomesTheLog) {
  ::mkdir((home_ / "Library").c_str(), 0755);
  ::mkdir((home_ / "Library/Logs").c_str(), 0755);
  ASSERT_EQ(::mkfifo(runtime::logPath().c_str(), 0644), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    launcher::prepareStartup();
    ::_exit(runtime::runLogOpen() ? 3 : 0);
  }
  int status = -1;
  for (int waited = 0; waited < 100; ++waited) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    ::usleep(50'000);
  }
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "start-up blocked on the FIFO";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the FIFO was taken as the log";
  EXPECT_TRUE(testsupport::exists(runtime::supportDir()));
}

TEST(SearchPath, NineToolDirectoriesThenTheOldValueAsItWas) {
  const std::string fixed =
      "/opt/local/bin:/opt/local/sbin:/opt/podman/bin:/opt/homebrew/bin:/usr/local/bin:"
      "/usr/bin:/bin:/usr/sbin:/sbin:";
  EXPECT_EQ(launcher::widenedSearchPath(nullptr), fixed);
  EXPECT_EQ(launcher::widenedSearchPath(""), fixed);
  EXPECT_EQ(launcher::widenedSearchPath("/usr/bin:/x"), fixed + "/usr/bin:/x");
}

}  // namespace
