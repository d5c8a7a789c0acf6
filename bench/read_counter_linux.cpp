// The package install benchmark's count of what the launcher reads from the package's
// files: every read() of the program's own code passes through here (a definition in the
// executable comes before the C library's), and the bytes read from a descriptor open
// on one of the counted files are added up. /proc/self/io cannot tell them apart: it
// also holds what the children read (Podman's stand-in reading its standard input, the
// volume's sha256sum) once they are reaped.
//
// The same place paces those reads when asked, as a stick would: a read of n bytes ends
// n / rate after the device was last free, or after it was asked, whichever is later.
// Every reader of the counted files in this process (the launcher's stream, the
// benchmark's floor) goes through the one device, as through one stick.
#include "bench/read_counter.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex countedMutex;
std::vector<std::pair<dev_t, ino_t>> counted;  // the files whose reads count
std::atomic<long long> bytes{0};

bool isCounted(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::lock_guard<std::mutex> g(countedMutex);
  for (const auto& [dev, ino] : counted) {
    if (dev == st.st_dev && ino == st.st_ino) return true;
  }
  return false;
}

using deviceClock = std::chrono::steady_clock;
std::atomic<double> rate{0};  // bytes per second; 0: no pacing
std::mutex deviceMutex;
deviceClock::time_point deviceFree;  // when the paced device has given all it was asked

void pace(deviceClock::time_point asked, long got) {
  const double perSecond = rate.load();
  if (perSecond <= 0) return;
  deviceClock::time_point done;
  {
    std::lock_guard<std::mutex> g(deviceMutex);
    const auto takes = std::chrono::duration_cast<deviceClock::duration>(
        std::chrono::duration<double>(static_cast<double>(got) / perSecond));
    done = std::max(asked, deviceFree) + takes;
    deviceFree = done;
  }
  std::this_thread::sleep_until(done);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  const auto asked = deviceClock::now();
  const long got = ::syscall(SYS_read, fd, buf, n);
  if (got > 0 && isCounted(fd)) {
    bytes += got;
    pace(asked, got);
  }
  return static_cast<ssize_t>(got);
}

namespace bench {

bool countReadsOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> g(countedMutex);
  counted.emplace_back(st.st_dev, st.st_ino);
  return true;
}

long long countedBytesRead() {
  return bytes.load();
}

void throttleCountedReads(double bytesPerSecond) {
  std::lock_guard<std::mutex> g(deviceMutex);
  deviceFree = deviceClock::now();
  rate = bytesPerSecond;
}

}  // namespace bench
