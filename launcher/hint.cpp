#include "launcher/hint.hpp"

#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "modelserver/podman_fit.hpp"
#include "runtime/mac_system.hpp"

namespace launcher {

namespace {

constexpr std::string_view kNoInternet =
    "Fikk ikke kontakt med internett. Kontroller nettverket (og eventuell proxy eller "
    "brannmur på skolenettet) og prøv igjen.";

struct adviceRow {
  std::vector<std::string_view> phrases;
  std::string_view advice;
  // For a row that applies to some Macs only: its advice for this one, or "" to let the
  // later rows decide.
  std::string (*adviceForThisMac)() = nullptr;
};

// Podman 5.x and 6.x boot their machine with EFI through Apple's Virtualization
// framework, which macOS 11 and 12 lack; their helper then exits, and restarting it
// cannot help: the teacher needs the Podman that fits.
std::string podmanForOldMacOS() {
  const runtime::macSystem mac = runtime::thisMac();
  return mac.major < 13 ? modelserver::podmanForMacParagraph(mac) : "";
}

// In order: the first row with a phrase in the text gives the advice.
const std::vector<adviceRow>& adviceTable() {
  static const std::vector<adviceRow> rows = {
      {{"no space left"}, "Det er for lite ledig diskplass. Frigjør minst 15 GB og prøv igjen."},
      {{"could not resolve", "no such host", "network is unreachable", "i/o timeout",
        "temporary failure in name resolution"},
       kNoInternet},
      {{"address already in use"},
       "Port 11434 er allerede i bruk, ofte av en Ollama som er installert direkte på Mac-en. "
       "Avslutt den andre Ollama-tjenesten og prøv igjen."},
      // Two Macs whose machine cannot start at all, before the row that would have the
      // teacher restart it: after the rows of a cause of their own (disk, network, port),
      // which stay first, and ahead of the machine's row, whose phrases both contain.
      {{"vfkit exited unexpectedly"}, "", podmanForOldMacOS},
      {{"libkrun is not supported on intel based machines"},
       "Podman er satt opp til å bruke libkrun, som ikke virker på en Mac med Intel-prosessor. "
       "Be IT om å sette provider = \"applehv\" under [machine] i containers.conf, eller om å "
       "fjerne den innstillingen."},
      {{"vfkit", "applehv", "krunkit"}, kMachineDidNotStartAdvice},
      // The rows below come after the ones above and never change which of those wins.
      // gvproxy's words when another Podman container already publishes the port.
      {{"proxy already running"},
       "Port 11434 er allerede i bruk av en annen Podman-container. Stopp den andre "
       "containeren (for eksempel i Podman Desktop) og prøv igjen."},
      // Podman quotes the name; an unquoted "ollama" elsewhere in a text must not match.
      {{"\"ollama\" is already in use"}, kContainerNameTakenAdvice},
      {{"cannot connect to podman", "unable to connect to podman socket"},
       kMachineUnreachableAdvice},
      // Registries limit anonymous pulls per address; a school shares one address.
      {{"toomanyrequests", "too many requests"},
       "Nedlastingstjenesten tar imot for mange nedlastinger fra dette nettverket akkurat nå, "
       "ofte fordi mange maskiner på skolen deler én internettadresse. Vent en time og prøv "
       "igjen."},
      // Go (podman, ollama) and libcurl each word a certificate they cannot trust.
      {{"x509:", "certificate signed by unknown authority", "certificate verify failed",
        "ssl certificate problem", "tls: failed to verify"},
       "Den sikre forbindelsen ble avvist fordi sertifikatet ikke kunne bekreftes. Skolenettet "
       "undersøker trolig kryptert trafikk. Be IT-ansvarlig om å slippe gjennom nedlastingen, "
       "eller prøv et annet nettverk."},
      {{"proxyconnect", "proxy authentication required"},
       "Skolenettets proxy slapp ikke gjennom nedlastingen. Be IT-ansvarlig om hjelp, eller "
       "prøv et annet nettverk."},
      {{"server misbehaving", "tls handshake timeout", "connection timed out",
        "connection reset by peer", "max retries exceeded"},
       kNoInternet},
      // macOS's words for a program built for the other processor family.
      {{"bad cpu type in executable"},
       "Podman-programmet som er installert, er laget for en annen type prosessor enn denne "
       "Mac-en har. Installer Podman på nytt, i utgaven for Intel-Mac."},
  };
  return rows;
}

}  // namespace

std::string hint(const base::error& err) {
  // The whole captured output counts, not only the last lines the message shows.
  std::string haystack;
  if (const auto* failed = base::findPayload<bridge::cmdError>(err))
    haystack = base::toLower(failed->output);
  haystack += base::toLower(err.message());
  // A cause the message does not repeat (why a download broke off) counts as well.
  for (base::error cause = err.cause(); cause; cause = cause.cause()) {
    haystack += '\n';
    haystack += base::toLower(cause.message());
  }
  for (const adviceRow& row : adviceTable()) {
    for (std::string_view phrase : row.phrases) {
      if (!base::contains(haystack, phrase)) continue;
      if (!row.adviceForThisMac) return std::string(row.advice);
      if (std::string advice = row.adviceForThisMac(); !advice.empty()) return advice;
      break;
    }
  }
  return {};
}

}  // namespace launcher
