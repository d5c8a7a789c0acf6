#include "classroom/folder_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/volume_owner.hpp"

namespace classroom {

ownership ownershipOf(int fd, mode_t forbidden) {
  const uid_t me = ::getuid();
  if (std::optional<uid_t> mounter = runtime::volumeMountedByFd(fd); mounter && *mounter != 0)
    return *mounter == me ? ownership::ours : ownership::otherMount;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ownership::unknown;
  if (st.st_uid != me && st.st_uid != 0) return ownership::otherOwner;
  if ((st.st_mode & forbidden) != 0) return ownership::othersMayWrite;
  return ownership::ours;
}

bool onlyRootMayChange(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && runtime::onTheMacsOwnDisk(fd);
}

}  // namespace classroom
