// The Podman repairs: fixed commands, run after the teacher pressed "Reparer".
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "launcher/repair_kind.hpp"
#include "modelserver/podman_release.hpp"

namespace launcher {

// Tells the teacher what is being done, then runs the repair's commands in order,
// stopping at the first that fails. `machineMiB` is the memory repair's figure, `podman`
// the installed release (the roots cure differs by it).
// The error is "reparasjonen mislyktes: " and the failed step's own context.
base::error runPodmanRepair(repairKind kind, int64_t machineMiB,
                            const modelserver::podmanRelease& podman = {});

}  // namespace launcher
