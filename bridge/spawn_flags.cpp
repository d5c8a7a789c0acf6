#include "bridge/spawn_flags.hpp"

namespace bridge {

int closeInheritedDescriptors(posix_spawn_file_actions_t& actions, short& flags) {
  (void)actions;
#ifdef __APPLE__
  // macOS closes every descriptor the file actions do not name.
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
  // Linux has its own file (spawn_flags_linux.cpp). Elsewhere no portable call does
  // this, and every descriptor we open ourselves is close-on-exec.
  (void)flags;
#endif
  return 0;
}

}  // namespace bridge
