// Shows that the model download's progress stream costs little however long it is:
// ensureModel reads N generated progress lines from the Ollama stand-in, for
// N = 10,000 and N = 1,000,000, each run in a fresh child process of its own so that
// each peak resident size is that run's alone. The stand-in's CPU is not counted (it
// is another process), nor is that of the notification stand-in.
//
//   cmake --build --preset dev --target model_pull_bench && build/dev/bench/model_pull_bench
//
// Debug figures are not representative of CPU cost; for those build it optimised:
//
//   cmake -S . -B /tmp/bench-rel -G Ninja -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build /tmp/bench-rel --target model_pull_bench && /tmp/bench-rel/bench/model_pull_bench
//
// Targets: peak RSS at most 12 MiB at both sizes, the peak at 1M at most 1.05 times
// the peak at 10k, CPU at most 0.5 µs per line at 1M. Prints the figures and PASS or
// FAIL for each; the exit status is 1 on any FAIL, 2 when a run itself went wrong.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bridge/desktop.hpp"
#include "modelserver/ollama_client.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace {

constexpr long long kMiB = 1024 * 1024;
constexpr long long kModelBytes = 2019377376;
constexpr long long kSmallCount = 10'000;
constexpr long long kLargeCount = 1'000'000;
constexpr long long kRssLimit = 12 * kMiB;
constexpr double kGrowthLimit = 1.05;
constexpr double kCpuPerLineLimitUs = 0.5;

long long peakRssBytes(const rusage& usage) {
#ifdef __APPLE__
  return static_cast<long long>(usage.ru_maxrss);  // bytes on macOS
#else
  return static_cast<long long>(usage.ru_maxrss) * 1024;  // KiB on Linux and the BSDs
#endif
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

double inMiB(long long bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

// What one child reports, one line of numbers in its result file.
struct figures {
  long long lines = 0;
  long long rssAtStart = 0;  // bytes, before anything is set up
  long long rssPeak = 0;     // bytes, at the end of the run
  long long cpuNs = 0;       // user + system around ensureModel only
  long long wallNs = 0;      // around ensureModel only
  long long notices = 0;     // calls to the notification stand-in
  long long rssAnon = -1;    // bytes at the end, Linux only: heap, stacks
  long long rssFile = -1;    // bytes at the end, Linux only: mapped files (libraries)
};

// One "Name:  N kB" figure of /proc/self/status, in bytes; -1 where there is none.
long long procStatusBytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1) * 1024;
  }
  return -1;
}

// ---- the child: one measured run ------------------------------------------------

int measure(long long count, const std::string& resultFile) {
  figures f;
  f.lines = count;
  f.rssAtStart = peakRssBytes(selfUsage());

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

    const rusage before = selfUsage();
    const auto start = std::chrono::steady_clock::now();
    err = client.ensureModel();
    const auto stop = std::chrono::steady_clock::now();
    const rusage after = selfUsage();

    f.cpuNs = cpuNanoseconds(after) - cpuNanoseconds(before);
    f.wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
  }
  runtime::closeRunLog();
  f.rssPeak = peakRssBytes(selfUsage());
  f.rssAnon = procStatusBytes("RssAnon");
  f.rssFile = procStatusBytes("RssFile");
  f.notices = static_cast<long long>(testsupport::readJsonLines(dir / "record").size());

  if (err) {
    std::fprintf(stderr, "model_pull_bench: ensureModel failed for %lld lines: %s\n", count,
                 err.message().c_str());
    return 2;
  }
  std::string out = std::to_string(f.lines) + " " + std::to_string(f.rssAtStart) + " " +
                    std::to_string(f.rssPeak) + " " + std::to_string(f.cpuNs) + " " +
                    std::to_string(f.wallNs) + " " + std::to_string(f.notices) + " " +
                    std::to_string(f.rssAnon) + " " + std::to_string(f.rssFile) + "\n";
  testsupport::writeFile(resultFile, out);
  return 0;
}

// ---- the parent: one child per size, then the verdict -----------------------------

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

std::optional<figures> runChild(const std::string& self, long long count,
                                const testsupport::TempDir& dir) {
  std::string resultFile = dir / ("result-" + std::to_string(count));
  std::string countText = std::to_string(count);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("model_pull_bench: fork");
    return std::nullopt;
  }
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--child"),
                               const_cast<char*>(countText.c_str()),
                               const_cast<char*>(resultFile.c_str()), nullptr};
    ::execv(self.c_str(), argv.data());
    std::perror("model_pull_bench: exec");
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "model_pull_bench: the run with %lld lines failed\n", count);
    return std::nullopt;
  }
  figures f;
  std::string text = testsupport::readFile(resultFile);
  if (std::sscanf(text.c_str(), "%lld %lld %lld %lld %lld %lld %lld %lld", &f.lines, &f.rssAtStart,
                  &f.rssPeak, &f.cpuNs, &f.wallNs, &f.notices, &f.rssAnon, &f.rssFile) != 8) {
    std::fprintf(stderr, "model_pull_bench: no figures from the run with %lld lines\n", count);
    return std::nullopt;
  }
  return f;
}

double cpuPerLineUs(const figures& f) {
  return static_cast<double>(f.cpuNs) / 1000.0 / static_cast<double>(f.lines);
}

void printRow(const figures& f) {
  std::printf("%10lld  %10.1f  %10.1f  %10.3f  %10.3f  %10.3f  %7lld\n", f.lines,
              inMiB(f.rssAtStart), inMiB(f.rssPeak), static_cast<double>(f.cpuNs) / 1e9,
              cpuPerLineUs(f), static_cast<double>(f.wallNs) / 1e9, f.notices);
}

bool verdict(bool pass, const std::string& text) {
  std::printf("%s: %s\n", pass ? "PASS" : "FAIL", text.c_str());
  return pass;
}

int run(const char* argv0) {
  const std::string self = ownExecutable(argv0);
  testsupport::TempDir dir;
  std::optional<figures> small = runChild(self, kSmallCount, dir);
  if (!small) return 2;
  std::optional<figures> large = runChild(self, kLargeCount, dir);
  if (!large) return 2;

  std::printf("     lines   RSS start    RSS peak     CPU (s)   CPU/line    wall (s)  notices\n");
  std::printf("                 (MiB)       (MiB)                  (µs)\n");
  printRow(*small);
  printRow(*large);
  // RSS counts the pages of the shared libraries the process has touched, too; this
  // shows how much of it is the process's own memory.
  for (const figures* f : {&*small, &*large}) {
    if (f->rssAnon >= 0 && f->rssFile >= 0) {
      std::printf(
          "resident at the end of %lld lines: %.1f MiB own (heap, stacks), %.1f MiB "
          "mapped files (libraries)\n",
          f->lines, inMiB(f->rssAnon), inMiB(f->rssFile));
    }
  }
  std::printf("\n");

  char text[200];
  bool ok = true;
  std::snprintf(text, sizeof text, "peak RSS at %lld lines %.2f MiB, limit %.0f MiB", small->lines,
                inMiB(small->rssPeak), inMiB(kRssLimit));
  ok &= verdict(small->rssPeak > 0 && small->rssPeak <= kRssLimit, text);
  std::snprintf(text, sizeof text, "peak RSS at %lld lines %.2f MiB, limit %.0f MiB", large->lines,
                inMiB(large->rssPeak), inMiB(kRssLimit));
  ok &= verdict(large->rssPeak > 0 && large->rssPeak <= kRssLimit, text);
  const double growth = static_cast<double>(large->rssPeak) / static_cast<double>(small->rssPeak);
  std::snprintf(text, sizeof text, "peak RSS at %lld lines is %.3f x that at %lld, limit %.2f x",
                large->lines, growth, small->lines, kGrowthLimit);
  ok &= verdict(growth <= kGrowthLimit, text);
  std::snprintf(text, sizeof text, "CPU per line at %lld lines %.3f µs, limit %.1f µs",
                large->lines, cpuPerLineUs(*large), kCpuPerLineLimitUs);
  ok &= verdict(cpuPerLineUs(*large) <= kCpuPerLineLimitUs, text);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    char* end = nullptr;
    long long count = std::strtoll(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || count <= 0) return 2;
    try {
      return measure(count, argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "model_pull_bench: %s\n", e.what());
      return 2;
    }
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  return run(argv[0]);
}
