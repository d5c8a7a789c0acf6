#include <sys/mount.h>
#include <sys/param.h>

#include "runtime/volume_owner.hpp"

namespace runtime {

std::optional<uid_t> volumeMountedBy(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  return fs.f_owner;
}

std::optional<uid_t> volumeMountedByFd(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return std::nullopt;
  return fs.f_owner;
}

}  // namespace runtime
