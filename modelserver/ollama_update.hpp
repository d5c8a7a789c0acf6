// Renewing the launcher's own Ollama: the newest image pulled, the container made anew
// from it on the same volume (the model stays), the old image removed by its ID. For the
// teacher's "Oppdater" and for `fjelltavlaren-installer --oppdater`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bridge/runner.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/provisioning.hpp"

namespace modelserver {

// Reads the server's version and logs "Ollama 0.17.1 svarer.", or why it could not be
// read: then "", and the start goes on as before.
std::string readAndLogVersion(ollamaClient& server);

// The container `ollama` exists and runs. Then the server on 127.0.0.1:11434 is the one
// it publishes: while it runs, no other program can hold that port.
bool launcherContainerRuns();

// The ID of the image the container `ollama` was made from (`podman container inspect`),
// or nothing when Podman does not tell one: 12 to 64 lower-case hex digits, never a name.
std::optional<std::string> containerImageId();

// Whom an update tells what it does: the launcher notifies, the command prints.
struct updateVoice {
  std::function<void(std::string_view line)> say;
  bridge::progressTick stillWorking;
};

struct [[nodiscard]] updateOutcome {
  std::string version;  // what the renewed server reports ("" when it did not say)
  base::error err;
};

// Pulls the image; only once that succeeded, renews the container (renewContainer), reads
// the version again, and last removes the old image by its ID, where the pull brought a
// new one. A failed pull changes nothing. A failure comes back as "klarte ikke å
// oppdatere Ollama: " and the step's own error; after a failed `run` the container is
// missing, and the next start makes it as a first start does.
updateOutcome updateOllama(ollamaClient& server, const updateVoice& voice,
                           const provisioningPace& pace = {});

}  // namespace modelserver
