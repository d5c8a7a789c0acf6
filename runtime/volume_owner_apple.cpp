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

bool onTheMacsOwnDisk(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr uint32_t kNotOwnDisk = MNT_REMOVABLE | MNT_IGNORE_OWNERSHIP | MNT_QUARANTINE;
  return fs.f_owner == 0 && (fs.f_flags & MNT_LOCAL) != 0 && (fs.f_flags & kNotOwnDisk) == 0;
}

}  // namespace runtime
