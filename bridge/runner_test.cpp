#include "bridge/runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testsupport::ScopedEnv;

class Runner : public ::testing::Test {
 protected:
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
};

TEST_F(Runner, SuccessReturnsBothStreamsInWriteOrder) {
  auto [out, err] = bridge::runQuiet(10s, "sh", {"-c", "echo a; echo b >&2; echo c"});
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "a\nb\nc\n");
}

TEST_F(Runner, StandardInputIsEmpty) {
  auto [out, err] = bridge::runQuiet(10s, "sh", {"-c", "cat; echo end"});
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "end\n");
}

struct failureCase {
  const char* script;
  int code;
  const char* message;  // after the head
};

TEST_F(Runner, FailureCarriesCommandCodeOutputAndTheLastSixLines) {
  const failureCase cases[] = {
      {"for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i; done; exit 3", 3,
       "\n\nline5\nline6\nline7\nline8\nline9\nline10"},
      {"printf ' \\n\\t \\n'; exit 2", 2, ""},
      {"printf 'one\\r\\ntwo\\r\\n'; exit 1", 1, "\n\none\r\ntwo"},
      {"kill -9 $$", -1, ""},
  };
  for (const failureCase& c : cases) {
    SCOPED_TRACE(c.script);
    auto [out, err] = bridge::runQuiet(10s, "sh", {"-c", c.script});
    ASSERT_TRUE(err);
    const bridge::cmdError* ce = base::findPayload<bridge::cmdError>(base::wrap(err, "ctx"));
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->cmd, std::string("sh -c ") + c.script);
    EXPECT_EQ(ce->code, c.code);
    EXPECT_EQ(ce->output, out);
    EXPECT_EQ(err.message(),
              fmt::format("«sh -c {}» avsluttet med feilkode {}{}", c.script, c.code, c.message));
  }
}

TEST_F(Runner, MissingProgramIsAPlainStartFailure) {
  auto [out, err] = bridge::runQuiet(10s, "fjt-no-such-program", {"x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.message().rfind("klarte ikke å starte fjt-no-such-program: ", 0), 0u);
  EXPECT_EQ(base::findPayload<bridge::cmdError>(err), nullptr);
  EXPECT_FALSE(err.cause());
}

TEST_F(Runner, NeverRunsAProgramFromTheWorkingDirectory) {
  testsupport::TempDir dir;
  std::string marker = dir / "ran";
  testsupport::writeFile(dir / "fjt-probe", "#!/bin/sh\ntouch " + marker + "\n", 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* path : {"/usr/bin:/bin:", ":/usr/bin", "/usr/bin::/bin", ".:/usr/bin"}) {
    ScopedEnv p("PATH", path);
    auto [out, err] = bridge::runQuiet(10s, "fjt-probe", {});
    EXPECT_TRUE(err) << path;
  }
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_FALSE(testsupport::exists(marker));
}

TEST_F(Runner, TimeOutKillsTheWholeGroupAndKeepsTheOutputSoFar) {
  auto start = clock_type::now();
  auto [out, err] = bridge::runQuiet(1s, "sh", {"-c", "sleep 60 & echo $!; echo before; sleep 60"});
  auto took = clock_type::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "«sh -c sleep 60 & echo $!; echo before; sleep 60» brukte for lang tid");
  EXPECT_EQ(base::findPayload<bridge::cmdError>(err), nullptr);
  EXPECT_LT(took, 1s + bridge::kOutputDrainBound + 1s);
  ASSERT_NE(out.find("\nbefore\n"), std::string::npos) << out;

  // The background grandchild was in the group and got the kill too.
  pid_t grandchild = std::stoi(out);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(Runner, ADescendantHoldingThePipeCannotHoldTheRunner) {
  // The command itself is done at once; a daemon it left behind keeps our pipe open.
  auto start = clock_type::now();
  auto [out, err] = bridge::runQuiet(30s, "sh", {"-c", "sleep 20 & echo started"});
  EXPECT_LT(clock_type::now() - start, bridge::kOutputDrainBound + 2s);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "started\n");
}

TEST_F(Runner, ChildGetsItsOwnGroupAndDefaultSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGTERM, &ignore, &old);
  auto [out, err] = bridge::runQuiet(20s, testsupport::python(),
                                     {"-c",
                                      "import os, signal; print(os.getpgrp() == os.getpid(), "
                                      "signal.getsignal(signal.SIGTERM) == signal.SIG_DFL, "
                                      "signal.pthread_sigmask(signal.SIG_BLOCK, []) == set())"});
  sigaction(SIGTERM, &old, nullptr);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, "True True True\n");
}

TEST_F(Runner, RunLogsTheCommandAndItsTrimmedOutput) {
  testsupport::TempDir dir;
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  EXPECT_FALSE(bridge::run(10s, "sh", {"-c", "printf '\\n  hei\\nder  \\n\\n'"}).err);
  EXPECT_FALSE(bridge::run(10s, "true", {}).err);
  runtime::closeRunLog();
  std::string log = testsupport::readFile(dir / "log");
  std::vector<std::string> lines = base::split(log, '\n');
  ASSERT_EQ(lines.size(), 5u) << log;
  EXPECT_EQ(lines[0].substr(8), "  $ sh -c printf '\\n  hei\\nder  \\n\\n'");
  EXPECT_EQ(lines[1].substr(8), "  hei");
  EXPECT_EQ(lines[2], "der");
  EXPECT_EQ(lines[3].substr(8), "  $ true ");
}

}  // namespace
