#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/host_capacity.hpp"
#include "texts/texts.hpp"

namespace runtime {

byteCount freeDiskSpace(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) {
    return {0, base::systemError(texts::couldNotReadFreeSpace(path), errno)};
  }
  return {static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize), {}};
}

byteCount physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) {
    return {0, base::newError(texts::couldNotReadMemory())};
  }
  return {static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize), {}};
}

}  // namespace runtime
