#include "bridge/termination_signals.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "testing/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// The probe's exit, or nullopt when it has not ended within the bound.
std::optional<int> waitStatus(pid_t pid, std::chrono::milliseconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  }
  return std::nullopt;
}

TEST(TerminationSignals, EndTheRunningCommandsGroupRunTheCleanupsLogAndEndTheLauncherBySameSignal) {
  struct signalCase {
    int sig;
    const char* name;
  };
  for (signalCase c : {signalCase{SIGTERM, "SIGTERM"}, signalCase{SIGINT, "SIGINT"},
                       signalCase{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::ScopedEnv path("PATH", "/usr/bin:/bin");
    // The work's partial file, which the signal thread must remove before the end.
    testsupport::writeFile(dir / "partial", "half");
    pid_t probe = testsupport::spawnProcess(
        {FJT_TERMINATION_PROBE, dir / "log", dir / "pids", dir / "partial"});
    std::vector<std::string> pids;
    for (int i = 0; i < 500 && pids.size() != 2; ++i) {
      std::this_thread::sleep_for(10ms);
      std::string text = testsupport::readFile(dir / "pids");
      if (!text.empty() && text.back() == '\n') pids = base::split(base::trim(text), ' ');
    }
    ASSERT_EQ(pids.size(), 2u) << "the probe's command did not start";

    ASSERT_EQ(::kill(probe, c.sig), 0);
    std::optional<int> status = waitStatus(probe, 5s);
    if (!status) testsupport::killAndReap(probe);
    ASSERT_TRUE(status) << "the probe did not end";
    EXPECT_TRUE(WIFSIGNALED(*status));
    if (WIFSIGNALED(*status)) {
      EXPECT_EQ(WTERMSIG(*status), c.sig);
    }
    // The command and the child it started, both in the command's group.
    for (const std::string& pid : pids) {
      bool gone = testsupport::goneSoon(std::stoi(pid));
      if (!gone) ::kill(std::stoi(pid), SIGKILL);
      EXPECT_TRUE(gone) << pid;
    }
    std::string log = testsupport::readFile(dir / "log");
    EXPECT_NE(log.find(fmt::format("  Avbrutt av et signal ({}).\n", c.name)), std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(dir / "partial")) << "the registered cleanup did not run";
  }
}

}  // namespace
