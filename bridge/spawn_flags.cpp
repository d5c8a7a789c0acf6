#include "bridge/spawn_flags.hpp"

#include <spawn.h>

namespace bridge {

short platformSpawnFlags() {
#ifdef __APPLE__
  // macOS can close every descriptor not named in the file actions, whatever a
  // library opened without close-on-exec.
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // Elsewhere every descriptor we open is close-on-exec, which has the same effect.
  return 0;
#endif
}

}  // namespace bridge
