// The classroom package on the Podman road: where provisioning would download the image
// and ensureModel the model, each first asks the package. False means "download as
// before"; why the package could not serve is in the log.
#pragma once

#include "bridge/runner.hpp"
#include "classroom/package_search.hpp"

namespace modelserver {

class ollamaClient;

// The image for this Mac's architecture loaded from the package.
bool imageFromPackage(classroom::packageSearch& package, const bridge::progressTick& tick);

// llama3.2 installed from the package into the container's volume, and listed by the
// server afterwards.
bool modelFromPackage(classroom::packageSearch& package, ollamaClient& server);

}  // namespace modelserver
