#pragma once

namespace bridge {

// Extra posix_spawn flags the platform offers for closing inherited descriptors.
short platformSpawnFlags();

}  // namespace bridge
