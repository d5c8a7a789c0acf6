#include "launcher/launch.hpp"

#include "classroom/package_search.hpp"
#include "classroom/staging_folder.hpp"
#include "launcher/origins_warning.hpp"
#include "launcher/update_offer.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/ollama_update.hpp"
#include "modelserver/provisioning.hpp"
#include "page/page_cache.hpp"
#include "page/page_open.hpp"
#include "runtime/proxy_in_use.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

// A machine that was already running was started without the school's proxy (by hand,
// or before the proxy was set) and keeps none: the download in it then goes straight
// out and fails on a network that requires the proxy.
void noteMachineWithoutProxy(bool startedHere) {
  if (startedHere || runtime::runsProxy().variablesForDownloads().empty()) return;
  runtime::logf(texts::machineWithoutProxy);
}

}  // namespace

base::error launch(repairChance& chance) {
  modelserver::ollamaClient server;
  modelserver::provisioningOutcome provisioned;
  provisioned.podman = chance.podman;
  // Looked for only if the image or the model is missing; a later start never looks.
  classroom::packageSearch package;
  // The reuse road leaves the package's model alone: that server's folder is not ours.
  classroom::packageSearch* modelPackage = nullptr;
  if (server.ollamaUp()) {
    runtime::logf(texts::ollamaAlreadyAnswers, modelserver::kOllamaAddress);
    if (!server.originsOK()) {
      // The page could not talk to this server: say why and go on; only a repair the
      // teacher chose that then failed stops the launch.
      if (base::error e = warnAboutOrigins(server, chance)) return e;
    }
  } else {
    chance.inPodman = true;
    base::error e = modelserver::startOllamaInPodman(server, {}, &package, &provisioned);
    chance.podman = provisioned.podman;  // asked once per run, a repair or not
    if (e) return e;
    modelPackage = &package;
  }
  // One request on loopback, while the server is known to answer; a version that cannot
  // be read is logged and held against nothing.
  const std::string version = modelserver::readAndLogVersion(server);
  // A launcher ended during a copy from a package left up to 2 GB in the volume; the
  // container that holds it answers now.
  classroom::removeLeftStaging();
  if (base::error e = server.ensureModel(
          modelPackage, [&] { noteMachineWithoutProxy(provisioned.startedMachine); }))
    return e;
  // The page opens before the model is loaded: loading takes seconds to half a minute on
  // a machine's CPU, and the page's first question simply waits in the server meanwhile.
  // Without a page there is nobody to answer, so its failure skips the load check.
  if (base::error e = page::ensurePage()) return e;
  if (base::error e = page::openPage()) return e;
  if (base::error e = server.loadModel()) return e;
  // Last: the page comes first, and the renewal's download must not hold up the load.
  return offerUpdate(server, version, modelPackage != nullptr);
}

}  // namespace launcher
