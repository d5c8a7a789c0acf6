#include "base/full_fsync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

error fullFsync(int fd) {
#ifdef __APPLE__
  // Some file systems (network shares, FAT sticks) refuse F_FULLFSYNC; for them the
  // plain fsync below is the best there is.
  int rc;
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return systemError("", errno);
  }
  return {};
}

}  // namespace base
