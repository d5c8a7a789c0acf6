// The classroom package's check at the speed of the disk: the SHA-256 of a 2 GB file
// (the size of llama3.2) through the launcher's one read of a package file, side by side with the
// system's sha256sum on the same file. Both read the file from the page cache after a
// first read warms it, so what is compared is the hashing and the reading, not the disk.
//
//   cmake --build --preset dev --target package_check_bench && build/dev/bench/package_check_bench
//   [BYTES]
//
// Target: at least 0.9 × sha256sum's speed (median of 5 rounds each, alternating).
// Prints MB/s of both, the ratio and PASS or FAIL; exit 1 on FAIL, 2 when a run failed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "classroom/file_check.hpp"
#include "classroom/package_stream.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long long size = argc > 1 ? std::atoll(argv[1]) : 2'000'000'000LL;
  char path[] = "/tmp/fjt-package-check-XXXXXX";
  int raw = ::mkstemp(path);
  if (raw < 0) return 2;
  base::UniqueFd fd(raw);
  // Not zeros: a file of zeros could be sparse, and read faster than any real model.
  std::vector<char> block(1 << 20);
  unsigned state = 12345;
  for (char& c : block) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  for (long long written = 0; written < size;) {
    size_t n = static_cast<size_t>(std::min<long long>(size - written, 1 << 20));
    if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n)) return 2;
    block[static_cast<size_t>(written / (1 << 20)) % block.size()] ^= 1;
    written += static_cast<long long>(n);
  }
  classroom::fileSum first = classroom::sumOfFile((::lseek(fd.get(), 0, SEEK_SET), fd.get()));
  if (first.err) return 2;

  const std::string sha256sum = std::string("sha256sum ") + path + " > /dev/null";
  std::vector<double> ours, theirs;
  for (int round = 0; round < 5; ++round) {
    auto t0 = clock_type::now();
    // The package's one read, drained: every piece hashed and handed on, as a command
    // gets it.
    classroom::packageStream stream(base::UniqueFd(::open(path, O_RDONLY | O_CLOEXEC)), "bench",
                                    size, first.sha256, false);
    for (;;) {
      bridge::inputSource::piece p = stream.next();
      if (p.err) {
        std::fprintf(stderr, "check failed: %s\n", p.err.message().c_str());
        return 2;
      }
      if (p.end) break;
    }
    auto t1 = clock_type::now();
    if (std::system(sha256sum.c_str()) != 0) return 2;
    auto t2 = clock_type::now();
    ours.push_back(static_cast<double>(size) / 1e6 / seconds(t1 - t0));
    theirs.push_back(static_cast<double>(size) / 1e6 / seconds(t2 - t1));
  }
  ::unlink(path);
  const double a = median(ours), b = median(theirs), ratio = a / b;
  std::printf("package check: %.0f MB/s; sha256sum: %.0f MB/s; ratio %.2f (target 0.90): %s\n", a,
              b, ratio, ratio >= 0.9 ? "PASS" : "FAIL");
  return ratio >= 0.9 ? 0 : 1;
}
