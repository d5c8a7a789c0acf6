#include "launcher/launch.hpp"

#include "bridge/desktop.hpp"
#include "classroom/package_search.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/provisioning.hpp"
#include "page/page_cache.hpp"
#include "page/page_open.hpp"
#include "runtime/run_log.hpp"

namespace launcher {

base::error launch() {
  modelserver::ollamaClient server;
  // Looked for only if the image or the model is missing; a later start never looks.
  classroom::packageSearch package;
  // The reuse road leaves the package's model alone: that server's folder is not ours.
  classroom::packageSearch* modelPackage = nullptr;
  if (server.ollamaUp()) {
    runtime::logf("Ollama svarer allerede på {}", modelserver::kOllamaAddress);
    if (!server.originsOK()) {
      // The page could not talk to this server; say why, then go on regardless.
      bridge::dialog(
          "Det kjører allerede en Ollama på denne Mac-en, men den tillater ikke at nettsiden "
          "fjelltavlaren.html kobler seg til.\n\nAvslutt den andre Ollama-tjenesten (for "
          "eksempel Ollama-appen i menylinjen), eller start den med OLLAMA_ORIGINS=\"*\", og "
          "åpne Fjelltavlaren på nytt.",
          "Fortsett likevel", {"Fortsett likevel"});
    }
  } else if (base::error e = modelserver::startOllamaInPodman(server, {}, &package)) {
    return e;
  } else {
    modelPackage = &package;
  }
  if (base::error e = server.ensureModel(modelPackage)) return e;
  // The page opens before the model is loaded: loading takes seconds to half a minute on
  // a machine's CPU, and the page's first question simply waits in the server meanwhile.
  // Without a page there is nobody to answer, so its failure skips the load check.
  if (base::error e = page::ensurePage()) return e;
  if (base::error e = page::openPage()) return e;
  return server.loadModel();
}

}  // namespace launcher
