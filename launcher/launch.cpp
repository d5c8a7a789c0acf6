#include "launcher/launch.hpp"

#include "bridge/desktop.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/provisioning.hpp"
#include "page/page_cache.hpp"
#include "page/page_open.hpp"
#include "runtime/run_log.hpp"

namespace launcher {

base::error launch() {
  modelserver::ollamaClient server;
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
  } else if (base::error e = modelserver::startOllamaInPodman(server)) {
    return e;
  }
  if (base::error e = server.ensureModel()) return e;
  // A model that cannot be loaded is told only once the page is open: the teacher may
  // want the page anyway, and the advice is clearer with the page in front of them.
  base::error loadRefused = server.loadModel();
  if (base::error e = page::ensurePage()) {
    if (loadRefused) runtime::logf("FEIL: {}", loadRefused);
    return e;
  }
  if (base::error e = page::openPage()) {
    if (loadRefused) runtime::logf("FEIL: {}", loadRefused);
    return e;
  }
  return loadRefused;
}

}  // namespace launcher
