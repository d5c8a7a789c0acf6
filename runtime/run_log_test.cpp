#include "runtime/run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "testing/support/test_support.hpp"

namespace {

using testsupport::TempDir;

TEST(RunLog, ARegularFileIsTheLogAndEveryLineIsAppended) {
  TempDir dir;
  testsupport::writeFile(dir / "log", "earlier run\n");
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  runtime::logf("Lagret {}", "siden");
  runtime::closeRunLog();
  std::string log = testsupport::readFile(dir / "log");
  ASSERT_EQ(log.rfind("earlier run\n", 0), 0u) << log;
  EXPECT_EQ(log.substr(12 + 8), "  Lagret siden\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), -1);
  ASSERT_TRUE(runtime::openRunLog(dir / "fresh"));
  runtime::closeRunLog();
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Anything else at the path is no log: nothing is written there, and the start goes on
// at once without one.
TEST(RunLog, NothingButARegularFileIsTakenAsTheLog) {
  struct notALog {
    const char* what;
    std::function<void(const std::string& path)> make;
  };
  int reader = -1;
  const notALog cases[] = {
      {"a FIFO with a reader",
       [&reader](const std::string& path) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       }},
      {"a FIFO nobody reads",
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"a link to /dev/null",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/null", path); }},
      {"a directory", [](const std::string& path) { std::filesystem::create_directory(path); }},
  };
  for (const notALog& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "log";
    c.make(path);
    EXPECT_FALSE(runtime::openRunLog(path));
    EXPECT_FALSE(runtime::runLogOpen());
    EXPECT_EQ(runtime::runLogDescriptor(), -1);
    runtime::logf("Lagret {}", "siden");  // goes nowhere
    if (reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "a line reached the FIFO";
      ::close(reader);
      reader = -1;
    }
  }
}

}  // namespace
