// Built only on a Mac (see runtime/CMakeLists.txt); the guard keeps the portability
// check's rule that macOS names stay inside one.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <optional>

#include "runtime/cf_owner_apple.hpp"
#include "runtime/free_space_choice.hpp"
#include "runtime/host_capacity.hpp"
#include "texts/texts.hpp"

namespace runtime {

namespace {

// One of the volume's capacity figures for `url`, when the system gives it.
std::optional<int64_t> volumeFigure(CFURLRef url, CFStringRef key) {
  CFTypeRef value = nullptr;
  if (!CFURLCopyResourcePropertyForKey(url, key, &value, nullptr) || !value) return std::nullopt;
  cfOwner<CFTypeRef> owned(value);
  int64_t bytes = 0;
  if (CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

byteCount freeDiskSpace(const std::string& path) {
  volumeSpaceFigures figures;
  cfOwner<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.c_str()),
      static_cast<CFIndex>(path.size()), true));
  if (url.ref) {
    // Finder's figure: free space plus what the system would purge for an important task.
    figures.importantUsage =
        volumeFigure(url.ref, kCFURLVolumeAvailableCapacityForImportantUsageKey);
    figures.available = volumeFigure(url.ref, kCFURLVolumeAvailableCapacityKey);
  }
  struct statfs fs {};
  int statfsErrno = 0;
  if (::statfs(path.c_str(), &fs) == 0) {
    figures.statfsBytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  } else {
    statfsErrno = errno;
  }
  if (std::optional<uint64_t> bytes = chooseFreeSpace(figures)) return {*bytes, {}};
  const std::string what = texts::couldNotReadFreeSpace(path);
  return {0, statfsErrno ? base::systemError(what, statfsErrno) : base::newError(what)};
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
