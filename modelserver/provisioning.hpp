// Bringing up the model server in a Podman container when none answers: the tool's
// virtual machine, the volume and the container, each created only when missing.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.hpp"
#include "bridge/runner.hpp"
#include "classroom/package_search.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/podman_release.hpp"

namespace modelserver {

// How provisioning paces itself; tests shorten both.
struct provisioningPace {
  // Between the liveness probes while the server starts.
  std::chrono::milliseconds probePause = std::chrono::seconds(1);
  // Between the notices that say the launcher still works, while a command that may
  // take many minutes runs (creating and starting the machine, downloading the image).
  std::chrono::milliseconds signOfLife = std::chrono::minutes(5);
};

// The failure of a container that started while its server never answered; the
// failure report knows it by this text.

// What provisioning did that the later steps need to know.
struct provisioningOutcome {
  // This run started Podman's machine, and so gave it the proxy variables (a machine
  // keeps those it was started with until it is started again).
  bool startedMachine = false;
  // The Podman that answered `podman --version`, which is asked once per run: given in,
  // a later provisioning of the same run (after a repair) reuses it.
  std::optional<podmanRelease> podman;
};

// `podman pull` of the image (60 min), with the school's proxy from the Mac's settings;
// "klarte ikke å laste ned Ollama: " and the command's error on failure.
base::error pullOllamaImage(const bridge::progressTick& stillWorking);

// Creates and starts the container `ollama` from the image that is there, on the volume
// with the model: the one place its `run` is made. "Ollama startet ikke: " and the
// command's error when Podman refuses.
base::error runContainer();

// Probes until the server answers (kServerProbes, `pace.probePause` apart); "Ollama svarte
// ikke på …" when it never does.
base::error waitForServer(ollamaClient& server, const provisioningPace& pace = {});

// Renews the container: `podman rm -f ollama` (the volume, and with it the model, stays),
// the container made anew by runContainer from the image that is there, then the probes
// until its server answers. Only a press of the teacher's or a command IT runs renews it:
// the container repair and the update of an old server both come here.
base::error renewContainer(ollamaClient& server, const provisioningPace& pace = {});

// Success once the server answers; base::errAborted when the user chose to stop. With a
// package, a missing image is taken from it when it has one for this Mac.
base::error startOllamaInPodman(ollamaClient& server, const provisioningPace& pace = {},
                                classroom::packageSearch* package = nullptr,
                                provisioningOutcome* outcome = nullptr);

}  // namespace modelserver
