// A command run in the launcher's own container (`podman exec ollama …`), logged as
// every Podman command is.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "bridge/runner.hpp"

namespace classroom {

base::error inContainer(bridge::timeLimit limit, std::vector<std::string> command,
                        const bridge::progressTick& tick = {});

}  // namespace classroom
