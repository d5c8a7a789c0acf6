// Bringing up the model server in a Podman container when none answers: the tool's
// virtual machine, the volume and the container, each created only when missing.
#pragma once

#include <chrono>

#include "base/error.hpp"
#include "classroom/package_search.hpp"
#include "modelserver/ollama_client.hpp"

namespace modelserver {

// How provisioning paces itself; tests shorten both.
struct provisioningPace {
  // Between the liveness probes while the server starts.
  std::chrono::milliseconds probePause = std::chrono::seconds(1);
  // Between the notices that say the launcher still works, while a command that may
  // take many minutes runs (creating and starting the machine, downloading the image).
  std::chrono::milliseconds signOfLife = std::chrono::minutes(5);
};

// Success once the server answers; base::errAborted when the user chose to stop. With a
// package, a missing image is taken from it when it has one for this Mac.
base::error startOllamaInPodman(ollamaClient& server, const provisioningPace& pace = {},
                                classroom::packageSearch* package = nullptr);

}  // namespace modelserver
