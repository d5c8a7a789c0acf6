#include "modelserver/ollama_update.hpp"

#include <chrono>

#include "base/text.hpp"
#include "modelserver/podman_settings.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace modelserver {

namespace {

using namespace std::chrono_literals;

bool isImageId(std::string_view id) {
  if (id.size() < 12 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

updateOutcome failed(const base::error& e) {
  return {{}, base::wrap(e, texts::couldNotUpdateOllama())};
}

}  // namespace

std::string readAndLogVersion(ollamaClient& server) {
  serverVersion v = server.version();
  if (v.err) {
    runtime::logf(texts::ollamaVersionUnreadable, v.err);
    return {};
  }
  runtime::logf(texts::ollamaAnswersVersion, v.text);
  return std::move(v.text);
}

bool launcherContainerRuns() {
  bridge::cmdResult r = bridge::run(
      60s, kPodman, {"container", "inspect", "--format", "{{.State.Running}}", kContainer});
  return !r.err && base::trim(r.output) == "true";
}

std::optional<std::string> containerImageId() {
  bridge::cmdResult r =
      bridge::run(60s, kPodman, {"container", "inspect", "--format", "{{.Image}}", kContainer});
  std::string id(base::trim(r.output));
  if (r.err || !isImageId(id)) return std::nullopt;
  return id;
}

updateOutcome updateOllama(ollamaClient& server, const updateVoice& voice,
                           const provisioningPace& pace) {
  // Read before the pull moves the name to the new image.
  const std::optional<std::string> oldId = containerImageId();
  if (!oldId) return failed(base::newError(texts::containerImageUnknown()));
  voice.say(texts::downloadingOllama());
  if (base::error e = pullOllamaImage(voice.stillWorking)) return failed(e);
  if (base::error e = renewContainer(server, pace)) return failed(e);

  std::string now = readAndLogVersion(server);
  // A pull that found the same image leaves the container on it: nothing old to remove.
  const std::optional<std::string> newId = containerImageId();
  if (newId && *newId != *oldId) {
    // Never by name: the name is the new image's now. The update has succeeded whatever
    // this says; an image left over costs only disk.
    if (base::error e = bridge::run(60s, kPodman, {"rmi", *oldId}).err)
      runtime::logf(texts::oldImageNotRemoved, e);
  }
  return {std::move(now), {}};
}

}  // namespace modelserver
