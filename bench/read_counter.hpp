// What the program's own code reads from chosen files, and how fast it may read them
// (read_counter_linux.cpp).
#pragma once

#include <string>

namespace bench {

// From now on, reads from `path` (the file as it is now: its device and inode) count.
bool countReadsOf(const std::string& path);
// The bytes read from the counted files so far.
long long countedBytesRead();

// From now on, reads from the counted files take as long as a device that gives
// `bytesPerSecond` and nothing faster would need (0: as fast as the files lie).
void throttleCountedReads(double bytesPerSecond);

}  // namespace bench
