#include "launcher/launch.hpp"

#include "launcher/origins_warning.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/provisioning.hpp"
#include "page/page_cache.hpp"
#include "page/page_open.hpp"
#include "runtime/run_log.hpp"

namespace launcher {

base::error launch(repairChance& chance) {
  modelserver::ollamaClient server;
  if (server.ollamaUp()) {
    runtime::logf("Ollama svarer allerede på {}", modelserver::kOllamaAddress);
    if (!server.originsOK()) {
      // The page could not talk to this server: say why and go on; only a repair the
      // teacher chose that then failed stops the launch.
      if (base::error e = warnAboutOrigins(server, chance)) return e;
    }
  } else if (base::error e = modelserver::startOllamaInPodman(server)) {
    return e;
  }
  if (base::error e = server.ensureModel()) return e;
  // The page opens before the model is loaded: loading takes seconds to half a minute on
  // a machine's CPU, and the page's first question simply waits in the server meanwhile.
  // Without a page there is nobody to answer, so its failure skips the load check.
  if (base::error e = page::ensurePage()) return e;
  if (base::error e = page::openPage()) return e;
  return server.loadModel();
}

}  // namespace launcher
