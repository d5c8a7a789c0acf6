#include "bridge/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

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

TEST_F(Runner, ANulInAnArgumentBecomesAReplacementCharacterNotACut) {
  auto [out, err] = bridge::runQuiet(
      10s, "sh", {"-c", "printf '%s|' \"$@\"", "sh", std::string("a\0b\0", 4), "c"});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD|c|");
}

TEST_F(Runner, OnlyTheLastMebibyteOfTheOutputIsKeptAndTheLogSaysHowMuchWasLeftOut) {
  struct boundCase {
    const char* what;
    const char* python;     // what the command prints before it fails
    size_t printed;         // bytes in all
    std::string keptStart;  // the kept part begins with a whole character
  };
  const boundCase cases[] = {
      {"20 MB on one line", "sys.stdout.buffer.write(b'x' * 20000000 + b'\\nslutt\\n')", 20000007,
       "x"},
      // Two bytes a character and one line feed: the cut falls inside an ø, which is
      // left out whole.
      {"a cut inside a character", "sys.stdout.buffer.write('ø'.encode() * 2000000 + b'\\n')",
       4000001, "ø"},
  };
  for (const boundCase& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    ASSERT_TRUE(runtime::openRunLog(dir / "log"));
    // One line, so the logged command line is one line too.
    std::string script = std::string("import sys; ") + c.python + "; sys.exit(4)";
    auto [out, err] = bridge::run(60s, testsupport::python(), {"-c", script});
    runtime::closeRunLog();

    size_t omitted = c.printed - out.size();
    EXPECT_LE(out.size(), bridge::kOutputKeptBytes);
    EXPECT_GE(out.size(), bridge::kOutputKeptBytes - 3);
    EXPECT_EQ(out.rfind(c.keptStart, 0), 0u);
    const bridge::cmdError* ce = base::findPayload<bridge::cmdError>(err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, 4);
    EXPECT_EQ(ce->output, out);

    std::string log = testsupport::readFile(dir / "log");
    EXPECT_LT(log.size(), bridge::kOutputKeptBytes + 4096);
    std::vector<std::string> lines = base::split(log, '\n');
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(8),
              fmt::format("  (de første {} bytene av utdataene er utelatt)", omitted));
    EXPECT_EQ(lines[2].substr(10, 16), out.substr(0, 16));
  }
}

TEST_F(Runner, OutputWithinTheBoundIsKeptWholeWithoutANote) {
  testsupport::TempDir dir;
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  std::string script =
      "import sys\nsys.stdout.write('y' * " + std::to_string(bridge::kOutputKeptBytes) + ")\n";
  auto [out, err] = bridge::run(60s, testsupport::python(), {"-c", script});
  runtime::closeRunLog();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, std::string(bridge::kOutputKeptBytes, 'y'));
  EXPECT_EQ(testsupport::readFile(dir / "log").find("utelatt"), std::string::npos);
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

// The times since the start that a tick was called with.
struct tickLog {
  std::vector<clock_type::duration> at;
  bridge::progressTick every(
      clock_type::duration interval, std::function<void()> also = [] {}) {
    return {.interval = interval, .onTick = [this, also](clock_type::duration sinceStart) {
              at.push_back(sinceStart);
              also();
            }};
  }
};

TEST_F(Runner, ATickComesEveryIntervalWhileTheCommandRuns) {
  // The command runs until the fifth tick tells it to stop, however slow the machine.
  // Each tick starts a command of its own, as a notice does.
  testsupport::TempDir dir;
  std::string stop = dir / "stop";
  tickLog ticks;
  auto tick = ticks.every(200ms, [&] {
    if (ticks.at.size() < 5) {
      EXPECT_FALSE(bridge::runQuiet(10s, "true", {}).err);
    } else {
      EXPECT_FALSE(bridge::runQuiet(10s, "touch", {stop}).err);
    }
  });
  auto [out, err] = bridge::runQuiet(
      30s, "sh", {"-c", "while [ ! -e \"$1\" ]; do sleep 0.02; done; echo ferdig", "sh", stop},
      tick);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, "ferdig\n");
  ASSERT_EQ(ticks.at.size(), 5u);
  for (size_t k = 0; k < ticks.at.size(); ++k) {
    EXPECT_GE(ticks.at[k], (k + 1) * 200ms) << k;
    if (k > 0) {
      EXPECT_GT(ticks.at[k], ticks.at[k - 1]) << k;
    }
  }
}

TEST_F(Runner, NoTickForACommandThatEndsSooner) {
  tickLog ticks;
  EXPECT_FALSE(bridge::runQuiet(10s, "sleep", {"0.2"}, ticks.every(2s)).err);
  EXPECT_FALSE(bridge::run(10s, "true", {}, ticks.every(2s)).err);
  EXPECT_TRUE(ticks.at.empty());
}

TEST_F(Runner, TicksDoNotPutOffTheTimeLimit) {
  tickLog ticks;
  auto start = clock_type::now();
  auto [out, err] = bridge::runQuiet(1s, "sleep", {"60"}, ticks.every(400ms));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "«sleep 60» brukte for lang tid");
  EXPECT_LT(clock_type::now() - start, 1s + bridge::kOutputDrainBound + 1s);
  EXPECT_EQ(ticks.at.size(), 2u);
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

// A command fed from a file, its data taken piece by piece and its words kept apart.
TEST_F(Runner, StreamingFeedsTheFileAndKeepsDataApartFromTheMessage) {
  testsupport::TempDir dir;
  const std::string input(1'000'000, 'd');
  testsupport::writeFile(dir / "in", input);
  base::UniqueFd fd(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string data;
  auto [out, err] = bridge::runStreaming(10s, "sh", {"-c", "cat; echo words >&2; exit 3"},
                                         {.input = fd.get(), .onData = [&](std::string_view piece) {
                                            data.append(piece);
                                            return true;
                                          }});
  EXPECT_EQ(data, input);
  EXPECT_EQ(out, "words\n");
  ASSERT_TRUE(err);
  const bridge::cmdError* ce = base::findPayload<bridge::cmdError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 3);
}

TEST_F(Runner, StreamingStopsTheCommandWhenItsDataIsRefused) {
  const auto start = clock_type::now();
  size_t pieces = 0;
  auto [out, err] =
      bridge::runStreaming(60s, "sh", {"-c", "yes data"}, {.onData = [&](std::string_view) {
                             ++pieces;
                             return false;
                           }});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("ble stoppet"), std::string::npos) << err.message();
  EXPECT_EQ(pieces, 1u);
  EXPECT_LT(clock_type::now() - start, 10s);
}

// A descendant that keeps the data's pipe after the command has ended: the data has no
// end, so the command does not pass for having given all of it.
TEST_F(Runner, StreamingFailsWhenTheDataHasNoEnd) {
  const auto start = clock_type::now();
  std::string data;
  auto [out, err] = bridge::runStreaming(60s, "sh", {"-c", "echo first; sleep 30 &"},
                                         {.onData = [&](std::string_view piece) {
                                           data.append(piece);
                                           return true;
                                         }});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("endte før utdataene var lest til slutt"), std::string::npos)
      << err.message();
  EXPECT_EQ(data, "first\n");
  EXPECT_LT(clock_type::now() - start, bridge::kOutputDrainBound + 5s);
}

}  // namespace
