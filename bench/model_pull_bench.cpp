// Shows that the model download's progress stream costs little however long it is:
// ensureModel reads N generated progress lines from the Ollama stand-in, for
// N = 10,000 and N = 1,000,000, each run in a fresh child process of its own so that
// each one's memory is that run's alone. The stand-in's CPU is not counted (it is
// another process), nor is that of the notification stand-in.
//
// The CPU is judged against a floor measured in the same run, not in µs of its own: the
// same stream from the same stand-in read through the same HTTP client (base::httpClient
// with the download's options) and the same line splitter, with no line decoded. The
// two kinds take turns (ensureModel, floor, floor, ensureModel, ...) so that a busy
// machine slows both alike. Memory is judged by the process's own pages (heap and
// stacks, RssAnon), sampled by the parent while the child runs, not by the pages of the
// shared libraries (most of the resident size, and the machine's rather than the code's).
//
//   cmake --build --preset dev --target model_pull_bench &&
//       build/dev/bench/model_pull_bench [ROUNDS]
//
// Debug figures are not representative of CPU cost; for those build it optimised:
//
//   cmake -S . -B /tmp/bench-rel -G Ninja -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build /tmp/bench-rel --target model_pull_bench && /tmp/bench-rel/bench/model_pull_bench
//
// ROUNDS (default 3) is how many runs of each kind at each size; figures are medians.
// Targets: ensureModel's CPU at 1M lines at most 2.0 times the floor's; own pages at most
// 2 MiB at both sizes, and at 1M at most 1.05 times those at 10k (where the system can
// tell them: Linux). Prints the figures and PASS or FAIL for each; the exit status is 1
// on any FAIL, 2 when a run itself went wrong.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "bench/rss.hpp"
#include "bridge/desktop.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/pull_progress.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace {

using bench::inMiB;
using bench::kMiB;
using bench::peakRssBytes;
using bench::procStatusBytes;

constexpr long long kModelBytes = 2019377376;
constexpr long long kSmallCount = 10'000;
constexpr long long kLargeCount = 1'000'000;
constexpr int kDefaultRounds = 3;
constexpr double kCpuRatioLimit = 2.0;
constexpr long long kOwnLimit = 2 * kMiB;
constexpr double kGrowthLimit = 1.05;

// What a child measures: the download as the launcher makes it, or the floor.
enum class kind { decode, split };

const char* nameOf(kind k) {
  return k == kind::decode ? "ensureModel" : "floor";
}

long long cpuNanoseconds(const rusage& usage) {
  auto ns = [](const timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1'000'000'000LL +
           static_cast<long long>(tv.tv_usec) * 1000LL;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

rusage selfUsage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage;
}

// What one child reports, one line of numbers in its result file, and what the parent
// saw of it.
struct figures {
  long long lines = 0;       // lines the floor split; the count asked for, for ensureModel
  long long rssAtStart = 0;  // bytes, before anything is set up
  long long rssPeak = 0;     // bytes, at the end of the run
  long long cpuNs = 0;       // user + system around the download only
  long long wallNs = 0;      // around the download only
  long long notices = 0;     // calls to the notification stand-in
  long long ownAtEnd = -1;   // RssAnon right after the download, Linux only
  long long fileAtEnd = -1;  // RssFile right after the download: mapped files (libraries)
  long long ownPeak = -1;    // the largest RssAnon the parent saw while the child ran
};

// ---- the child: one measured run ------------------------------------------------

// The floor: the download's request through the download's client and its line
// splitter, each line only counted.
base::error splitOnly(const std::string& address, long long& lines) {
  base::httpClient client({.stallLimit = std::chrono::minutes(10)});
  modelserver::lineSplitter splitter;
  auto onLine = [&](std::string_view) {
    ++lines;
    return true;
  };
  base::httpResult r = client.send(
      {.method = "POST",
       .url = address + "/api/pull",
       .headers = {{"Content-Type", "application/json"}},
       .body = nlohmann::json{{"model", modelserver::kModelName}, {"stream", true}}.dump()},
      {}, [&](std::string_view piece) { return splitter.feed(piece, onLine); });
  splitter.finish(onLine);
  if (r.err) return r.err;
  if (r.status != 200) return base::newError("the pull answered " + std::to_string(r.status));
  return {};
}

int measure(kind k, long long count, const std::string& resultFile) {
  figures f;
  f.lines = count;
  f.rssAtStart = peakRssBytes();

  testsupport::TempDir dir;
  testsupport::ScopedEnv path("PATH", testsupport::testingDir() + "/fake_tools:/usr/bin:/bin");
  // The notices' osascript: the stand-in in place of /usr/bin's, as in the unit tests.
  bridge::runDesktopToolsFrom(testsupport::testingDir() + "/fake_tools");
  testsupport::ScopedEnv record("FAKE_RECORD", dir / "record");
  testsupport::ScopedEnv ui("FAKE_UI_SOCKET", std::nullopt);
  testsupport::writeFile(dir / "record", "");
  testsupport::writeFile(dir / "scenario.json",
                         R"({"models": [], "pull": {"generate": {"count": )" +
                             std::to_string(count) + R"(, "total": )" +
                             std::to_string(kModelBytes) + "}}}");
  // The launcher always has its run log open; the notices are written to it.
  if (!runtime::openRunLog(dir / "log")) {
    std::fprintf(stderr, "model_pull_bench: cannot open the run log\n");
    return 2;
  }

  base::error err;
  {
    testsupport::StandInServer server("fake_ollama.py", {"--scenario", dir / "scenario.json"});
    modelserver::ollamaClient client(server.baseUrl());
    long long split = 0;

    const rusage before = selfUsage();
    const auto start = std::chrono::steady_clock::now();
    err = k == kind::decode ? client.ensureModel() : splitOnly(server.baseUrl(), split);
    const auto stop = std::chrono::steady_clock::now();
    const rusage after = selfUsage();

    f.cpuNs = cpuNanoseconds(after) - cpuNanoseconds(before);
    f.wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
    f.ownAtEnd = procStatusBytes("RssAnon");
    f.fileAtEnd = procStatusBytes("RssFile");
    if (k == kind::split) f.lines = split;
  }
  runtime::closeRunLog();
  f.rssPeak = peakRssBytes();
  f.notices = static_cast<long long>(testsupport::readJsonLines(dir / "record").size());

  if (err) {
    std::fprintf(stderr, "model_pull_bench: %s failed for %lld lines: %s\n", nameOf(k), count,
                 err.message().c_str());
    return 2;
  }
  std::string out = std::to_string(f.lines) + " " + std::to_string(f.rssAtStart) + " " +
                    std::to_string(f.rssPeak) + " " + std::to_string(f.cpuNs) + " " +
                    std::to_string(f.wallNs) + " " + std::to_string(f.notices) + " " +
                    std::to_string(f.ownAtEnd) + " " + std::to_string(f.fileAtEnd) + "\n";
  testsupport::writeFile(resultFile, out);
  return 0;
}

// ---- the parent: the children in turns, then the verdict ---------------------------

std::string ownExecutable(const char* argv0) {
#ifdef __APPLE__
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return buf;
#else
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
#endif
  return argv0;
}

// Waits for the child, reading its own pages every millisecond meanwhile: the kernel
// keeps a peak of the whole resident size only, libraries included.
bool waitSampling(pid_t pid, long long& ownPeak) {
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    ownPeak = std::max(ownPeak, procStatusBytes("RssAnon", pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<figures> runChild(const std::string& self, kind k, long long count,
                                const testsupport::TempDir& dir) {
  std::string resultFile = dir / ("result-" + std::to_string(count));
  std::string countText = std::to_string(count);
  const char* kindText = k == kind::decode ? "decode" : "split";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("model_pull_bench: fork");
    return std::nullopt;
  }
  if (pid == 0) {
    std::vector<char*> argv = {
        const_cast<char*>(self.c_str()),       const_cast<char*>("--child"),
        const_cast<char*>(kindText),           const_cast<char*>(countText.c_str()),
        const_cast<char*>(resultFile.c_str()), nullptr};
    ::execv(self.c_str(), argv.data());
    std::perror("model_pull_bench: exec");
    ::_exit(127);
  }
  figures f;
  if (!waitSampling(pid, f.ownPeak)) {
    std::fprintf(stderr, "model_pull_bench: the %s run with %lld lines failed\n", nameOf(k), count);
    return std::nullopt;
  }
  std::string text = testsupport::readFile(resultFile);
  if (std::sscanf(text.c_str(), "%lld %lld %lld %lld %lld %lld %lld %lld", &f.lines, &f.rssAtStart,
                  &f.rssPeak, &f.cpuNs, &f.wallNs, &f.notices, &f.ownAtEnd, &f.fileAtEnd) != 8) {
    std::fprintf(stderr, "model_pull_bench: no figures from the %s run with %lld lines\n",
                 nameOf(k), count);
    return std::nullopt;
  }
  if (f.lines < count) {
    std::fprintf(stderr, "model_pull_bench: the %s run split %lld lines, not %lld\n", nameOf(k),
                 f.lines, count);
    return std::nullopt;
  }
  // The set-up's own pages count too; the sampling may have missed them at the end.
  f.ownPeak = std::max(f.ownPeak, f.ownAtEnd);
  return f;
}

long long medianOf(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The median of each figure over the rounds of one kind at one size.
figures medians(const std::vector<figures>& runs) {
  auto of = [&](long long figures::*field) {
    std::vector<long long> v;
    for (const figures& f : runs) v.push_back(f.*field);
    return medianOf(v);
  };
  figures m;
  m.lines = of(&figures::lines);
  m.rssAtStart = of(&figures::rssAtStart);
  m.rssPeak = of(&figures::rssPeak);
  m.cpuNs = of(&figures::cpuNs);
  m.wallNs = of(&figures::wallNs);
  m.notices = of(&figures::notices);
  m.ownAtEnd = of(&figures::ownAtEnd);
  m.fileAtEnd = of(&figures::fileAtEnd);
  m.ownPeak = of(&figures::ownPeak);
  return m;
}

double cpuPerLineUs(const figures& f) {
  return static_cast<double>(f.cpuNs) / 1000.0 / static_cast<double>(f.lines);
}

void printRow(kind k, const figures& f) {
  std::printf("%-12s %9lld  %9.1f  %9.1f  %9.3f  %9.3f  %8.3f  %7lld  %9.2f  %9.1f\n", nameOf(k),
              f.lines, inMiB(f.rssAtStart), inMiB(f.rssPeak), static_cast<double>(f.cpuNs) / 1e9,
              cpuPerLineUs(f), static_cast<double>(f.wallNs) / 1e9, f.notices,
              f.ownPeak < 0 ? -1.0 : inMiB(f.ownPeak), f.fileAtEnd < 0 ? -1.0 : inMiB(f.fileAtEnd));
}

bool verdict(bool pass, const std::string& text) {
  std::printf("%s: %s\n", pass ? "PASS" : "FAIL", text.c_str());
  return pass;
}

int run(const char* argv0, int rounds) {
  const std::string self = ownExecutable(argv0);
  testsupport::TempDir dir;
  // runs[size][kind]
  std::vector<figures> runs[2][2];
  const long long counts[2] = {kSmallCount, kLargeCount};
  for (int round = 0; round < rounds; ++round) {
    for (int size = 0; size < 2; ++size) {
      for (int turn = 0; turn < 2; ++turn) {
        // Each kind goes first every other round.
        const kind k = (turn + round) % 2 == 0 ? kind::decode : kind::split;
        std::optional<figures> f = runChild(self, k, counts[size], dir);
        if (!f) return 2;
        runs[size][static_cast<int>(k)].push_back(*f);
      }
    }
  }
  figures m[2][2];
  for (int size = 0; size < 2; ++size) {
    for (int k = 0; k < 2; ++k) m[size][k] = medians(runs[size][k]);
  }
  const figures& small = m[0][static_cast<int>(kind::decode)];
  const figures& large = m[1][static_cast<int>(kind::decode)];
  const figures& largeFloor = m[1][static_cast<int>(kind::split)];

  std::printf("medians of %d rounds\n", rounds);
  std::printf(
      "kind             lines  RSS start   RSS peak    CPU (s)   CPU/line  wall (s)  notices  "
      "own peak   libraries\n");
  std::printf(
      "                            (MiB)      (MiB)                  (µs)                       "
      "(MiB)      (MiB)\n");
  for (int size = 0; size < 2; ++size) {
    for (kind k : {kind::decode, kind::split}) printRow(k, m[size][static_cast<int>(k)]);
  }
  for (int size = 0; size < 2; ++size) {
    for (kind k : {kind::decode, kind::split}) {
      std::printf("%s at %lld lines, CPU ms per round:", nameOf(k), counts[size]);
      for (const figures& f : runs[size][static_cast<int>(k)]) {
        std::printf(" %.1f", static_cast<double>(f.cpuNs) / 1e6);
      }
      std::printf("\n");
    }
  }
  std::printf("\n");

  char text[240];
  bool ok = true;
  const double cpuRatio =
      static_cast<double>(large.cpuNs) / static_cast<double>(std::max(largeFloor.cpuNs, 1LL));
  std::snprintf(text, sizeof text,
                "CPU at %lld lines %.3f x the floor (%.3f against %.3f µs per line), limit %.1f x",
                large.lines, cpuRatio, cpuPerLineUs(large), cpuPerLineUs(largeFloor),
                kCpuRatioLimit);
  ok &= verdict(cpuRatio <= kCpuRatioLimit, text);
  if (small.ownPeak < 0 || large.ownPeak < 0) {
    std::printf("SKIP: own pages (heap, stacks): this system does not tell them apart\n");
    return ok ? 0 : 1;
  }
  for (const figures* f : {&small, &large}) {
    std::snprintf(text, sizeof text, "own pages at %lld lines %.2f MiB, limit %.0f MiB", f->lines,
                  inMiB(f->ownPeak), inMiB(kOwnLimit));
    ok &= verdict(f->ownPeak > 0 && f->ownPeak <= kOwnLimit, text);
  }
  const double growth = static_cast<double>(large.ownPeak) / static_cast<double>(small.ownPeak);
  std::snprintf(text, sizeof text, "own pages at %lld lines are %.3f x those at %lld, limit %.2f x",
                large.lines, growth, small.lines, kGrowthLimit);
  ok &= verdict(growth <= kGrowthLimit, text);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    const bool decode = std::strcmp(argv[2], "decode") == 0;
    if (!decode && std::strcmp(argv[2], "split") != 0) return 2;
    char* end = nullptr;
    long long count = std::strtoll(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || count <= 0) return 2;
    try {
      return measure(decode ? kind::decode : kind::split, count, argv[4]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "model_pull_bench: %s\n", e.what());
      return 2;
    }
  }
  int rounds = kDefaultRounds;
  if (argc == 2) rounds = std::atoi(argv[1]);
  if (argc > 2 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
    return 2;
  }
  return run(argv[0], rounds);
}
