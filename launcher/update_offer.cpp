#include "launcher/update_offer.hpp"

#include "bridge/desktop.hpp"
#include "bridge/path_lookup.hpp"
#include "launcher/offer_record.hpp"
#include "modelserver/ollama_update.hpp"
#include "modelserver/ollama_version.hpp"
#include "modelserver/podman_settings.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

// The two offers are counted apart: a Mac that moves from the app to the container (or
// back) hears of each in its own time.
constexpr const char* kRenewalOffered = ".ollama-oppdatering-tilbudt";
constexpr const char* kAppNoticeGiven = ".ollama-oppdatering-varslet";

bool ownContainer(bool provisionedHere) {
  if (provisionedHere) return true;
  return bridge::lookPath(modelserver::kPodman) && modelserver::launcherContainerRuns();
}

}  // namespace

base::error offerUpdate(modelserver::ollamaClient& server, const std::string& version,
                        bool provisionedHere) {
  if (modelserver::judgeVersion(version) != modelserver::versionVerdict::older) return {};
  if (!ownContainer(provisionedHere)) {
    const offerRecord notice(kAppNoticeGiven);
    if (!notice.due()) return {};
    notice.markToday();
    bridge::notify(texts::otherOllamaHasHoles(version, modelserver::kNewestSecurityFix));
    return {};
  }
  const offerRecord offer(kRenewalOffered);
  if (!offer.due()) return {};
  // Recorded before the answer: "Ikke nå" and a dismissed dialog both wait a week.
  offer.markToday();
  std::string answer =
      bridge::dialog(texts::updateOffer(version, modelserver::kNewestSecurityFix),
                     texts::buttonUpdate(), {texts::buttonNotNow(), texts::buttonUpdate()});
  if (answer != texts::buttonUpdate()) return {};
  modelserver::updateOutcome updated =
      modelserver::updateOllama(server, {.say = [](std::string_view line) { bridge::notify(line); },
                                         .stillWorking = bridge::heartbeat()});
  if (updated.err) return updated.err;
  bridge::notify(updated.version.empty() ? texts::ollamaUpdatedNoVersion()
                                         : texts::ollamaUpdated(updated.version));
  return {};
}

}  // namespace launcher
