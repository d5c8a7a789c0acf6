// Which of the failures whose cure is always the same few commands a launch ended in.
// The kind names the commands; none of them is ever taken from the error's text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.hpp"

namespace launcher {

enum class repairKind {
  none,
  machine,    // stop and start the Podman machine
  container,  // remove the container ollama, so the launch makes it anew
  memory,     // stop the machine, give it more memory, start it
  roots,      // give the machine and the container the roots the Mac trusts
};

// What the memory repair depends on, asked only for a refusal for want of memory.
struct machineMemory {
  // The running machine's memory in MiB; nothing when no machine runs or the tool does
  // not say (then the server that refused is not Podman's, or nothing is known).
  std::optional<int64_t> runningMiB;
  // What the sizing rule gives a machine on this Mac.
  int64_t wantedMiB = 0;
};

// The repair for a failed launch's `err`, after the advice row hint() chooses.
// `lacksMacRoots` says whether the Mac adds roots that the machine or the container lacks,
// asked only for a certificate that could not be trusted; without it, none lacks any.
repairKind chooseRepair(const base::error& err,
                        const std::function<machineMemory()>& askMachineMemory,
                        const std::function<bool()>& lacksMacRoots = {});

}  // namespace launcher
