// Bringing up the model server in a Podman container when none answers: the tool's
// virtual machine, the volume and the container, each created only when missing.
#pragma once

#include <chrono>

#include "base/error.hpp"
#include "modelserver/ollama_client.hpp"

namespace modelserver {

// Success once the server answers; base::errAborted when the user chose to stop.
// `probePause` is the wait between liveness probes (tests shorten it).
base::error startOllamaInPodman(ollamaClient& server,
                                std::chrono::milliseconds probePause = std::chrono::seconds(1));

}  // namespace modelserver
