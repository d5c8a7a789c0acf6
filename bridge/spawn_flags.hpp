// The platform's way of starting a child with no descriptor but 0, 1 and 2. Our own
// descriptors are all close-on-exec, but libraries open some that are not (libcurl's
// socket pair, made on the first transfer, is one), and a child that inherits them
// keeps them for as long as it lives: a container tool's daemon lives for days.
#pragma once

#include <spawn.h>

namespace bridge {

// Adds what it takes to `actions` or `flags`; call it after the file actions that set
// up 0, 1 and 2. Returns 0 or the errno value of the failure.
int closeInheritedDescriptors(posix_spawn_file_actions_t& actions, short& flags);

}  // namespace bridge
