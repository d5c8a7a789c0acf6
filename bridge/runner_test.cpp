#include "bridge/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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
  struct missingCase {
    const char* program;
    const char* message;
  };
  for (missingCase c :
       {missingCase{"fjt-no-such-program",
                    "klarte ikke å starte fjt-no-such-program: finnes ikke i søkestien (PATH)"},
        missingCase{"/usr/bin/fjt-no-such-program",
                    "klarte ikke å starte /usr/bin/fjt-no-such-program: finnes ikke"}}) {
    auto [out, err] = bridge::runQuiet(10s, c.program, {"x"});
    ASSERT_TRUE(err);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(base::findPayload<bridge::cmdError>(err), nullptr);
    EXPECT_FALSE(err.cause());
  }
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
  EXPECT_TRUE(testsupport::goneSoon(std::stoi(out)));
}

TEST_F(Runner, ATimeOutKillsAChildThatIgnoresSigtermAndItsGroupAtOnce) {
  // Both the command and its background child ignore SIGTERM: only SIGKILL ends them.
  testsupport::TempDir dir;
  std::string pids = dir / "pids";
  auto running = std::async(std::launch::async, [&] {
    return bridge::runQuiet(1s, "sh",
                            {"-c",
                             "trap '' TERM; sleep 60 & echo $$ $! > \"$1\"; "
                             "while :; do sleep 0.05; done",
                             "sh", pids});
  });
  bool ended = running.wait_for(1s + bridge::kOutputDrainBound + 2s) == std::future_status::ready;
  std::vector<std::string> both = base::split(base::trim(testsupport::readFile(pids)), ' ');
  ASSERT_EQ(both.size(), 2u);
  if (!ended) {
    for (const std::string& pid : both) ::kill(std::stoi(pid), SIGKILL);  // lets the run end
  }
  ASSERT_TRUE(ended) << "the runner waited on after the limit";
  auto [out, err] = running.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(base::findPayload<bridge::cmdError>(err), nullptr) << err.message();
  // The command was reaped by the runner; its background child goes with the group.
  EXPECT_NE(::kill(std::stoi(both[0]), 0), 0);
  EXPECT_TRUE(testsupport::goneSoon(std::stoi(both[1])));
}

TEST_F(Runner, ACommandThatExitedBeforeTheLimitIsJudgedByItsStatusNotTimedOut) {
  // It exits at once; a helper it left running holds the pipe past the limit, which
  // falls inside the drain after the exit. The helper is none of the runner's business.
  struct exitCase {
    int code;
    bool failed;
  };
  for (exitCase c : {exitCase{0, false}, exitCase{3, true}}) {
    SCOPED_TRACE(c.code);
    auto start = clock_type::now();
    std::string script = "sleep 20 & echo $!; sleep 0.3; exit " + std::to_string(c.code);
    auto [out, err] = bridge::runQuiet(1s, "sh", {"-c", script});
    auto took = clock_type::now() - start;
    EXPECT_EQ(static_cast<bool>(err), c.failed) << err.message();
    if (c.failed) {
      const bridge::cmdError* ce = base::findPayload<bridge::cmdError>(err);
      ASSERT_NE(ce, nullptr) << err.message();
      EXPECT_EQ(ce->code, c.code);
    }
    // The drain ends at the limit, not at its own bound.
    EXPECT_LT(took, 1s + 500ms);
    pid_t helper = std::stoi(out);
    EXPECT_EQ(::kill(helper, 0), 0) << "the helper was killed";
    ::kill(helper, SIGKILL);
  }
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

TEST_F(Runner, AChildGetsNoDescriptorButItsThreeEvenOnesNotMarkedCloseOnExec) {
  // One left open across exec, as a library's may be, and the run log, as in the launcher.
  testsupport::TempDir dir;
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  EXPECT_EQ(::fcntl(stray, F_GETFD) & FD_CLOEXEC, 0);
  const char* listOpen =
      "import os\n"
      "def is_open(fd):\n"
      "    try:\n"
      "        os.fstat(fd)\n"
      "        return True\n"
      "    except OSError:\n"
      "        return False\n"
      "print(' '.join(str(fd) for fd in range(3, 1024) if is_open(fd)))\n";
  auto [out, err] = bridge::runQuiet(20s, testsupport::python(), {"-c", listOpen});
  ::close(stray);
  runtime::closeRunLog();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, "\n") << "the stray descriptor is " << stray;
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

// Go names a proxy value it cannot read in its error ("invalid proxy address"): what a
// command prints of its proxy variables reaches the log and the error without the
// password, whether the variable was inherited or given, while the caller still gets the
// output as the command wrote it.
TEST_F(Runner, AProxyPasswordACommandPrintsReachesNeitherTheLogNorTheError) {
  testsupport::TempDir dir;
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  ScopedEnv inherited("HTTP_PROXY", "http://elev:arvet#hemmelig@127.0.0.1:3129");
  auto [out, err] = bridge::runWith(
      10s, "sh",
      {"-c", "echo \"invalid proxy address \\\"$HTTP_PROXY\\\"; $HTTPS_PROXY\" >&2; exit 3"},
      {{"HTTPS_PROXY", "http://elev:gitt%23hemmelig@127.0.0.1:3129"}});
  runtime::closeRunLog();
  ASSERT_TRUE(err);
  EXPECT_NE(out.find("arvet#hemmelig"), std::string::npos) << out;
  const std::string log = testsupport::readFile(dir / "log");
  for (const std::string& text : {log, err.message()}) {
    EXPECT_NE(text.find("invalid proxy address \"http://127.0.0.1:3129\"; http://127.0.0.1:3129"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hemmelig"), std::string::npos) << text;
  }
}

TEST_F(Runner, RunWithGivesOneCommandMoreVariablesButNeverALineBreakAndLogsNone) {
  testsupport::TempDir dir;
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  ScopedEnv inherited("FJT_INHERITED", "arvet"), replaced("HTTPS_PROXY", "http://gammel:1");
  auto [out, err] = bridge::runWith(
      10s, "sh",
      {"-c", "env | grep -E '^(FJT_|HTTPS_PROXY|no_proxy)' | sort | sed 's/:[a-z]*@/:XXX@/'"},
      {{"HTTPS_PROXY", "http://u:hemmelig@ny:3128"},
       {"no_proxy", "skole.no,localhost"},
       {"FJT_BROKEN", "a\nHTTP_PROXY=http://annen:1"},
       {"FJT_RETURN", "a\rb"},
       {"FJT_NUL", std::string("a\0b", 3)},
       {"FJT_A=B", "c"},
       {"", "d"}});
  runtime::closeRunLog();
  EXPECT_FALSE(err);
  EXPECT_EQ(out,
            "FJT_INHERITED=arvet\nHTTPS_PROXY=http://u:XXX@ny:3128\nno_proxy=skole.no,localhost\n");
  const std::string log = testsupport::readFile(dir / "log");
  EXPECT_NE(log.find("$ sh -c env"), std::string::npos) << log;
  EXPECT_EQ(log.find("hemmelig"), std::string::npos) << log;

  // Without additions the command inherits the environment as it is.
  auto [plain, plainErr] = bridge::runQuiet(10s, "sh", {"-c", "echo $HTTPS_PROXY"});
  EXPECT_FALSE(plainErr);
  EXPECT_EQ(plain, "http://gammel:1\n");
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

// A source of `pieces` pieces of `size` bytes, counting what was asked of it; with
// `failAt`, that piece is an error instead.
class countingSource final : public bridge::inputSource {
 public:
  countingSource(int pieces, size_t size, int failAt = -1)
      : pieces_(pieces), failAt_(failAt), buf_(size, 'p') {}
  piece next() override {
    if (given_ == failAt_) return {.err = base::newError("kilden feilet")};
    if (given_ == pieces_) return {.end = true};
    ++given_;
    bytes_ += buf_.size();
    return {.bytes = buf_};
  }
  std::atomic<int> given_{0};
  std::atomic<size_t> bytes_{0};

 private:
  int pieces_;
  int failAt_;
  std::string buf_;
};

TEST_F(Runner, ASourceFeedsTheCommandEveryPieceAndThenItsEnd) {
  auto source = std::make_shared<countingSource>(40, 100'000);
  auto [out, err] = bridge::runStreaming(60s, "sh", {"-c", "wc -c"}, {.source = source});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(base::trim(out), "4000000");
}

// A command that stops reading early and succeeds leaves the rest to be read: whatever
// the source works out over its bytes covers all of them.
TEST_F(Runner, ACommandThatStopsReadingEarlyLeavesTheSourceReadToItsEnd) {
  auto source = std::make_shared<countingSource>(40, 100'000);
  auto [out, err] =
      bridge::runStreaming(60s, "sh", {"-c", "head -c 10 > /dev/null"}, {.source = source});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(source->given_, 40);
}

// The source's error ends the command at once and is its error; a command that fails by
// itself stops the reading.
TEST_F(Runner, ASourceErrorEndsTheCommandAndAFailedCommandEndsTheSource) {
  const auto start = clock_type::now();
  auto failing = std::make_shared<countingSource>(1000, 1000, 3);
  auto [out, err] =
      bridge::runStreaming(60s, "sh", {"-c", "cat > /dev/null; sleep 30"}, {.source = failing});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "kilden feilet");
  EXPECT_EQ(failing->given_, 3);
  EXPECT_LT(clock_type::now() - start, 20s);

  auto endless = std::make_shared<countingSource>(1 << 30, 100'000);
  auto [out2, err2] = bridge::runStreaming(60s, "sh", {"-c", "exit 3"}, {.source = endless});
  ASSERT_TRUE(err2);
  const bridge::cmdError* ce = base::findPayload<bridge::cmdError>(err2);
  ASSERT_NE(ce, nullptr) << err2.message();
  EXPECT_EQ(ce->code, 3);
  const int after = endless->given_;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(endless->given_, after);  // no more reading once the command has failed
}

}  // namespace
