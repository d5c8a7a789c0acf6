// Shows that a page is streamed to disk, never held whole: a 100 MiB page from the
// publisher stand-in goes through ensurePage into a scratch home, and the process's
// peak resident size must stay under 16 MiB. A 1 MiB page goes first, so that the
// cost of libcurl and TLS themselves is seen apart from the cost of the page's size.
//
//   cmake --build --preset dev --target page_bench && build/dev/bench/page_bench
//
// Prints the figures and PASS or FAIL; the exit status is 1 on FAIL, 2 when the
// download itself went wrong.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "page/page_cache.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

constexpr long long kMiB = 1024 * 1024;
constexpr long long kPageBytes = 100 * kMiB;
constexpr long long kRssLimit = 16 * kMiB;

long long peakRssBytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
#ifdef __APPLE__
  return static_cast<long long>(usage.ru_maxrss);  // bytes on macOS
#else
  return static_cast<long long>(usage.ru_maxrss) * 1024;  // KiB on Linux and the BSDs
#endif
}

double inMiB(long long bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

struct figures {
  bool ok = false;
  double seconds = 0;
  long long peakAfter = 0;
};

// One download of a generated page of `bytes` through ensurePage.
figures download(const testsupport::TestCa& ca, long long bytes) {
  testsupport::StandInPublisher server(ca, "{\"big_bytes\": " + std::to_string(bytes) + "}");
  page::pageSource source{server.pageUrl(), ca.caFile(), std::chrono::seconds(120),
                          std::chrono::seconds(120)};
  figures f;
  const auto start = std::chrono::steady_clock::now();
  base::error err = page::ensurePage(source);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peakAfter = peakRssBytes();
  if (err) {
    std::fprintf(stderr, "page_bench: ensurePage failed: %s\n", err.message().c_str());
    return f;
  }
  struct stat st {};
  if (::stat(runtime::htmlPath().c_str(), &st) != 0 || st.st_size != bytes) {
    std::fprintf(stderr, "page_bench: the stored page is not %lld bytes\n", bytes);
    return f;
  }
  f.ok = true;
  return f;
}

int run() {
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
  figures small = download(*ca, kMiB);
  figures big = download(*ca, kPageBytes);
  runtime::closeRunLog();
  if (!small.ok || !big.ok) return 2;

  std::printf("peak RSS at start:            %6.1f MiB\n", inMiB(atStart));
  std::printf("after a 1 MiB page:           %6.1f MiB  (%.2f s)\n", inMiB(small.peakAfter),
              small.seconds);
  std::printf("after a 100 MiB page:         %6.1f MiB  (%.2f s, %.0f MiB/s)\n",
              inMiB(big.peakAfter), big.seconds, inMiB(kPageBytes) / big.seconds);
  std::printf("growth for 99 MiB more page:  %6.1f MiB\n", inMiB(big.peakAfter - small.peakAfter));
  const bool pass = big.peakAfter > 0 && big.peakAfter < kRssLimit;
  std::printf("%s: peak RSS %.1f MiB, limit %.0f MiB\n", pass ? "PASS" : "FAIL",
              inMiB(big.peakAfter), inMiB(kRssLimit));
  return pass ? 0 : 1;
}

}  // namespace

int main() {
  return run();
}
