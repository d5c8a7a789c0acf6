// Shows that a page is streamed to disk, never held whole: a 100 MiB page from the
// publisher stand-in goes through ensurePage into a scratch home, and the process's
// peak resident size must stay under 16 MiB. A 1 MiB page goes first, so that the
// cost of libcurl and TLS themselves is seen apart from the cost of the page's size.
//
// Its speed is judged against a floor measured in the same run, not in MB/s of its
// own: a plain `curl -o` of the same page from the same stand-in. The two take turns
// (page stage, curl, page stage, curl, ...) so that a busy machine slows both alike;
// the ratio of the medians is printed beside the figures.
//
//   cmake --build --preset dev --target page_bench && build/dev/bench/page_bench [ROUNDS]
//
// ROUNDS (default 3) is how many downloads of each kind. Prints the figures and PASS
// or FAIL; the exit status is 1 on FAIL, 2 when a download itself went wrong.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/rss.hpp"
#include "page/page_cache.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using bench::inMiB;
using bench::kMiB;
using bench::peakRssBytes;

constexpr long long kPageBytes = 100 * kMiB;
constexpr long long kRssLimit = 16 * kMiB;
constexpr int kDefaultRounds = 3;

struct figures {
  bool ok = false;
  double seconds = 0;
  long long peakAfter = 0;
  long long ownAfter = -1;  // RssAnon right after: heap and stacks, Linux only
};

bool holdsBytes(const std::string& file, long long bytes) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && st.st_size == bytes;
}

// One download of the server's generated page of `bytes` through ensurePage.
figures download(const testsupport::StandInPublisher& server, const testsupport::TestCa& ca,
                 long long bytes) {
  page::pageSource source{server.pageUrl(), ca.caFile(), std::chrono::seconds(120),
                          std::chrono::seconds(120)};
  figures f;
  const auto start = std::chrono::steady_clock::now();
  base::error err = page::ensurePage(source);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peakAfter = peakRssBytes();
  f.ownAfter = bench::procStatusBytes("RssAnon");
  if (err) {
    std::fprintf(stderr, "page_bench: ensurePage failed: %s\n", err.message().c_str());
    return f;
  }
  if (!holdsBytes(runtime::htmlPath(), bytes)) {
    std::fprintf(stderr, "page_bench: the stored page is not %lld bytes\n", bytes);
    return f;
  }
  f.ok = true;
  return f;
}

// The floor: the same page from the same server with a plain `curl -o`, the time
// from starting curl until it has exited, its own start-up included.
figures curlDownload(const testsupport::StandInPublisher& server, const testsupport::TestCa& ca,
                     const std::string& file, long long bytes) {
  const std::string url = server.pageUrl();
  const std::string caFile = ca.caFile();
  std::vector<const char*> argv = {"curl",         "-sS", "--noproxy",  "*",         "--cacert",
                                   caFile.c_str(), "-o",  file.c_str(), url.c_str(), nullptr};
  figures f;
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return f;
  if (pid == 0) {
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  const bool exited = ::waitpid(pid, &status, 0) == pid;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !holdsBytes(file, bytes)) {
    std::fprintf(stderr, "page_bench: curl -o did not fetch the %lld bytes\n", bytes);
    return f;
  }
  f.ok = true;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mibPerSecond(double seconds) {
  return inMiB(kPageBytes) / seconds;
}

int run(int rounds) {
  testsupport::TempDir dir;
  std::optional<testsupport::TestCa> ca;
  try {
    ca.emplace(dir / "certs");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_bench: %s\n", e.what());
    return 2;
  }
  testsupport::ScopedEnv home("HOME", dir / "home");
  std::error_code ec;
  std::filesystem::create_directories(runtime::supportDir(), ec);
  runtime::openRunLog(dir / "log");

  const long long atStart = peakRssBytes();
  figures small;
  {
    testsupport::StandInPublisher server(*ca, "{\"big_bytes\": " + std::to_string(kMiB) + "}");
    small = download(server, *ca, kMiB);
  }
  testsupport::StandInPublisher server(*ca, "{\"big_bytes\": " + std::to_string(kPageBytes) + "}");
  std::vector<double> stageSeconds, curlSeconds;
  long long peakAfterBig = 0;
  long long ownAfterBig = -1;
  bool ok = small.ok;
  for (int i = 0; i < rounds && ok; ++i) {
    // Each kind goes first every other round.
    for (int turn = 0; turn < 2 && ok; ++turn) {
      if ((turn + i) % 2 == 0) {
        figures f = download(server, *ca, kPageBytes);
        ok = f.ok;
        stageSeconds.push_back(f.seconds);
        peakAfterBig = f.peakAfter;
        ownAfterBig = std::max(ownAfterBig, f.ownAfter);
      } else {
        figures f = curlDownload(server, *ca, dir / "curl.html", kPageBytes);
        ok = f.ok;
        curlSeconds.push_back(f.seconds);
      }
    }
  }
  runtime::closeRunLog();
  if (!ok) return 2;

  std::printf("peak RSS at start:            %6.1f MiB\n", inMiB(atStart));
  std::printf("after a 1 MiB page:           %6.1f MiB  (%.2f s)\n", inMiB(small.peakAfter),
              small.seconds);
  std::printf("after a 100 MiB page:         %6.1f MiB\n", inMiB(peakAfterBig));
  std::printf("growth for 99 MiB more page:  %6.1f MiB\n", inMiB(peakAfterBig - small.peakAfter));
  // Most of the resident size is the pages of libcurl, OpenSSL and their libraries.
  if (small.ownAfter >= 0 && ownAfterBig >= 0) {
    std::printf("own pages (heap, stacks):     %6.1f MiB after 1 MiB, %.1f MiB after 100 MiB\n",
                inMiB(small.ownAfter), inMiB(ownAfterBig));
  }
  std::printf(
      "100 MiB page, %d rounds:  page stage %.2f s (%.0f MiB/s), curl -o %.2f s (%.0f "
      "MiB/s), medians\n",
      rounds, median(stageSeconds), mibPerSecond(median(stageSeconds)), median(curlSeconds),
      mibPerSecond(median(curlSeconds)));
  std::printf("  page stage per round (s):");
  for (double s : stageSeconds) std::printf(" %.2f", s);
  std::printf("\n  curl -o per round (s):   ");
  for (double s : curlSeconds) std::printf(" %.2f", s);
  std::printf("\npage stage / curl -o: %.2f x curl's MiB/s\n",
              mibPerSecond(median(stageSeconds)) / mibPerSecond(median(curlSeconds)));
  const bool pass = peakAfterBig > 0 && peakAfterBig < kRssLimit;
  std::printf("%s: peak RSS %.1f MiB, limit %.0f MiB\n", pass ? "PASS" : "FAIL",
              inMiB(peakAfterBig), inMiB(kRssLimit));
  return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = kDefaultRounds;
  if (argc == 2) rounds = std::atoi(argv[1]);
  if (argc > 2 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
    return 2;
  }
  return run(rounds);
}
