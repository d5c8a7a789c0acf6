#include "launcher/single_instance.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bridge/runner.hpp"
#include "launcher/startup.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { launcher::prepareStartup(); }
  void TearDown() override { runtime::closeRunLog(); }
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  ScopedEnv pathEnv_{"PATH", "/usr/bin:/bin"};
};

TEST_F(SingleInstance, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  // A lock file from an earlier run is simply reused.
  testsupport::writeFile(runtime::lockPath(), "");
  launcher::instanceLock first = launcher::singleInstance();
  ASSERT_TRUE(first.mayRun);
  ASSERT_TRUE(first.handle);
  launcher::instanceLock second = launcher::singleInstance();
  EXPECT_FALSE(second.mayRun);
  EXPECT_FALSE(second.handle);
  first.handle.reset();
  EXPECT_TRUE(launcher::singleInstance().mayRun);
}

// A disk image copy that a launcher killed during the copy left behind goes at the next
// start of any kind that takes the lock; one that a running launcher holds the lock for
// stays, and so does what is not a copy.
TEST_F(SingleInstance, TheLocksHolderRemovesWhatADeadLauncherLeftInThePrivateFolder) {
  const std::string dir = home_ / "Library/Caches/Fjelltavlaren";
  const std::string copy = dir + "/maskin-5.8-applehv-arm64-0123456789ab.raw.zst";
  const std::string other = dir + "/notes.txt";
  std::filesystem::create_directories(dir);
  testsupport::writeFile(copy, "half a disk");
  testsupport::writeFile(other, "not a copy");
  {
    launcher::instanceLock running = launcher::singleInstance();  // a live launcher's
    ASSERT_TRUE(running.handle);
    EXPECT_FALSE(testsupport::exists(copy));  // the dead launcher's
    testsupport::writeFile(copy, "the copy a live launcher boots from");
    launcher::instanceLock second = launcher::singleInstance();
    ASSERT_FALSE(second.mayRun);
    EXPECT_TRUE(testsupport::exists(copy));
  }
  launcher::instanceLock next = launcher::singleInstance();
  ASSERT_TRUE(next.handle);
  EXPECT_FALSE(testsupport::exists(copy));
  EXPECT_TRUE(testsupport::exists(other));
}

TEST_F(SingleInstance, UnopenableLockFileRunsUnlocked) {
  ScopedEnv elsewhere("HOME", home_ / "missing/home");
  launcher::instanceLock lock = launcher::singleInstance();
  EXPECT_TRUE(lock.mayRun);
  EXPECT_FALSE(lock.handle);
}

TEST_F(SingleInstance, ChildrenInheritNeitherTheLockNorTheLog) {
  launcher::instanceLock lock = launcher::singleInstance();
  ASSERT_TRUE(lock.handle);
  int lockFd = lock.handle.get();
  int logFd = runtime::runLogDescriptor();
  ASSERT_GE(logFd, 0);

  std::string script = fmt::format(
      "for n in {} {}; do [ -e /dev/fd/$n ] && echo inherited $n; done; "
      "sleep 30 >/dev/null 2>&1 & echo $!",
      lockFd, logFd);
  auto [out, err] = bridge::runQuiet(10s, "sh", {"-c", script});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.find("inherited"), std::string::npos) << out;
  pid_t sleeper = std::stoi(std::string(out));

  // The sleeper outlives our handle; had it inherited the lock, this would be refused.
  lock.handle.reset();
  launcher::instanceLock again = launcher::singleInstance();
  EXPECT_TRUE(again.mayRun);
  EXPECT_TRUE(again.handle);
  ::kill(sleeper, SIGKILL);
}

}  // namespace
