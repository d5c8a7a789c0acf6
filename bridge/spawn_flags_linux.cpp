// Built on Linux only, in place of spawn_flags.cpp.
#include "bridge/spawn_flags.hpp"

namespace bridge {

int closeInheritedDescriptors(posix_spawn_file_actions_t& actions, short& flags) {
  (void)flags;
  // glibc 2.34 and later: the child closes 3 and up once the earlier actions have set
  // up 0, 1 and 2, as POSIX_SPAWN_CLOEXEC_DEFAULT does on a Mac.
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace bridge
