// How much memory the Podman machine is created with. llama3.2 needs about 3 GiB with
// its context, and Podman's own default (2 GiB) cannot load it.
#pragma once

#include <cstdint>

namespace modelserver {

inline constexpr int64_t kMachineMemoryMiB = 4096;
// Podman's default, and the least a machine is given.
inline constexpr int64_t kSmallestMachineMemoryMiB = 2048;

// 4096 MiB on a Mac with 8 GiB or more; on a smaller one half of its memory, rounded
// down to a multiple of 512 MiB, so macOS keeps enough to run, but never below 2048.
int64_t machineMemoryMiB(uint64_t physicalBytes);

// machineMemoryMiB for this computer; kMachineMemoryMiB, with the reason logged, when
// the system will not tell its memory. A Podman that refuses memory above the host's
// (6.x) then gets its own least, which every Mac has.
int64_t machineMemoryForThisMac(bool refusesAboveHost = false);

}  // namespace modelserver
