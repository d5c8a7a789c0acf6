#include <sys/stat.h>

#include "runtime/volume_owner.hpp"

namespace runtime {

std::optional<uid_t> volumeMountedBy(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<uid_t> volumeMountedByFd(int) {
  return std::nullopt;
}

bool onTheMacsOwnDisk(int) {
  return true;
}

}  // namespace runtime
