// Built only on a Mac (see runtime/CMakeLists.txt); the guard keeps the portability
// check's rule that macOS names stay inside one.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>

#include "runtime/cf_owner_apple.hpp"
#include "runtime/host_capacity.hpp"
#include "texts/texts.hpp"

namespace runtime {

byteCount freeDiskSpace(const std::string& path) {
  const base::error unreadable = base::newError(texts::couldNotReadFreeSpace(path));
  cfOwner<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.c_str()),
      static_cast<CFIndex>(path.size()), true));
  if (!url.ref) return {0, unreadable};
  CFTypeRef value = nullptr;
  // Finder's figure: free space plus what the system would purge for an important task.
  if (!CFURLCopyResourcePropertyForKey(url.ref, kCFURLVolumeAvailableCapacityForImportantUsageKey,
                                       &value, nullptr) ||
      !value) {
    return {0, unreadable};
  }
  cfOwner<CFTypeRef> owned(value);
  int64_t bytes = 0;
  if (CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &bytes) ||
      bytes < 0) {
    return {0, unreadable};
  }
  return {static_cast<uint64_t>(bytes), {}};
}

byteCount physicalMemory() {
  uint64_t bytes = 0;
  size_t size = sizeof bytes;
  if (::sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0) {
    return {0, base::systemError(texts::couldNotReadMemsize(), errno)};
  }
  return {bytes, {}};
}

}  // namespace runtime

#endif  // __APPLE__
