// What this computer has room for: free disk space and physical memory, as the system
// itself reports them. Each platform answers in its own file.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace runtime {

struct [[nodiscard]] byteCount {
  uint64_t bytes = 0;
  base::error err;
};

// Free space on the volume that holds `path`, as far as this user may use it. On macOS
// the capacity "available for important use", which counts purgeable space as Finder
// does, or where a volume gives 0 or nothing for it (exFAT sticks, shares) the available
// capacity or statfs's figure (free_space_choice.hpp); elsewhere statvfs's
// f_bavail × f_frsize.
byteCount freeDiskSpace(const std::string& path);

// The computer's physical memory (hw.memsize on macOS).
byteCount physicalMemory();

}  // namespace runtime
