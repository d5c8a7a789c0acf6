// How much memory a benchmark's process holds, read the same way by every benchmark.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

inline constexpr long long kMiB = 1024 * 1024;

inline double inMiB(long long bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

// The peak resident size in `usage`, in bytes: ru_maxrss counts bytes on macOS and KiB
// on Linux and the BSDs.
inline long long peakRssBytes(const rusage& usage) {
#ifdef __APPLE__
  return static_cast<long long>(usage.ru_maxrss);
#else
  return static_cast<long long>(usage.ru_maxrss) * 1024;
#endif
}

// This process's peak resident size so far, in bytes; -1 when it cannot be read.
inline long long peakRssBytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return peakRssBytes(usage);
}

// One "Name:  N kB" figure of a process's status file, in bytes (pid 0: this process);
// -1 where there is none. The resident size counts the pages of the shared libraries
// the process has touched too; "RssAnon" is the process's own (heap, stacks) and
// "RssFile" the mapped files. Only Linux has the file; elsewhere every figure is -1.
inline long long procStatusBytes(const std::string& name, pid_t pid = 0) {
#ifdef __linux__
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1) * 1024;
  }
#else
  (void)name;
  (void)pid;
#endif
  return -1;
}

}  // namespace bench
