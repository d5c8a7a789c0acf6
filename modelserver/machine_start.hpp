// Starting the container tool's virtual machine, for the launch and for a repair.
#pragma once

#include "base/error.hpp"
#include "bridge/runner.hpp"

namespace modelserver {

// "podman machine start" (10 min), with the school's proxy variables when the Mac's
// settings give a proxy: the machine, and through it the container's server, keeps the
// proxy it was started with. A machine that already runs counts as started: the tool
// then fails with "already running" in its output, and `started` stays false. Any other
// failure comes back as "klarte ikke å starte Podman-maskinen: " and the command's error.
base::error startPodmanMachine(const bridge::progressTick& stillWorking, bool* started = nullptr);

}  // namespace modelserver
