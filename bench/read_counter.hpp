// What the program's own code reads from chosen files (read_counter_linux.cpp).
#pragma once

#include <string>

namespace bench {

// From now on, reads from `path` (the file as it is now: its device and inode) count.
bool countReadsOf(const std::string& path);
// The bytes read from the counted files so far.
long long countedBytesRead();

}  // namespace bench
