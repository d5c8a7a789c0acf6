// What `--fjern` removes from Podman: the container `ollama`, the image it ran, the volume
// with the models, and on request the machine. Nothing else of Podman's is touched: an
// image is removed by the ID the launcher's container ran or by the launcher's own
// reference, never forced, so Podman refuses it while another container uses it.
#pragma once

#include "launcher/removal_outcome.hpp"

namespace launcher {

// Reports the container, the image and the volume, then the machine when `withMachine`,
// one outcome each. A machine that does not run is started for the removal, and stopped
// again after it unless it is removed itself.
void removeFromPodman(bool withMachine, const removalReport& report);

}  // namespace launcher
