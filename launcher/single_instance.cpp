#include "launcher/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "classroom/machine_image.hpp"
#include "runtime/paths.hpp"

namespace launcher {

instanceLock singleInstance() {
  // O_CLOEXEC matters: a child that inherited the lock would keep it after we exit.
  int fd = ::open(runtime::lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {base::UniqueFd(), true};
  base::UniqueFd handle(fd);
  if (::flock(handle.get(), LOCK_EX | LOCK_NB) == 0) {
    // Every launcher that copies the machine's disk image holds this lock while the copy
    // exists: one that holds it now knows each copy there to be a dead launcher's.
    classroom::removeLeftoverMachineImages(classroom::privateCacheDir());
    return {std::move(handle), true};
  }
  // Only another holder refuses the start; a file system without locks runs unlocked.
  if (errno == EWOULDBLOCK) return {base::UniqueFd(), false};
  return {base::UniqueFd(), true};
}

}  // namespace launcher
