#include "modelserver/machine_memory.hpp"

#include <algorithm>

#include "runtime/host_capacity.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace modelserver {

int64_t machineMemoryMiB(uint64_t physicalBytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t kEightGiB = 8ull * 1024 * kMiB;
  if (physicalBytes >= kEightGiB) return kMachineMemoryMiB;
  auto half = static_cast<int64_t>(physicalBytes / 2 / kMiB);
  return std::max(kSmallestMachineMemoryMiB, half / 512 * 512);
}

int64_t machineMemoryForThisMac(bool refusesAboveHost) {
  runtime::byteCount memory = runtime::physicalMemory();
  if (memory.err && refusesAboveHost) {
    runtime::logf("Bruker {} MiB til Podman-maskinen: {}", kSmallestMachineMemoryMiB, memory.err);
    return kSmallestMachineMemoryMiB;
  }
  if (memory.err) {
    runtime::logf(texts::machineMemoryFallback, kMachineMemoryMiB, memory.err);
    return kMachineMemoryMiB;
  }
  return machineMemoryMiB(memory.bytes);
}

}  // namespace modelserver
