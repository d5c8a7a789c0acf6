#include "launcher/hint.hpp"

#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "bridge/runner.hpp"

namespace launcher {

namespace {

struct adviceRow {
  std::vector<std::string_view> phrases;
  std::string_view advice;
};

// In order: the first row with a phrase in the text gives the advice.
const std::vector<adviceRow>& adviceTable() {
  static const std::vector<adviceRow> rows = {
      {{"no space left"}, "Det er for lite ledig diskplass. Frigjør minst 15 GB og prøv igjen."},
      {{"could not resolve", "no such host", "network is unreachable", "i/o timeout",
        "temporary failure in name resolution"},
       "Fikk ikke kontakt med internett. Kontroller nettverket (og eventuell proxy eller "
       "brannmur på skolenettet) og prøv igjen."},
      {{"address already in use"},
       "Port 11434 er allerede i bruk, ofte av en Ollama som er installert direkte på Mac-en. "
       "Avslutt den andre Ollama-tjenesten og prøv igjen."},
      {{"vfkit", "applehv", "krunkit"},
       "Den virtuelle Podman-maskinen startet ikke. Prøv «podman machine stop» og «podman "
       "machine start» i Terminal, eller start Mac-en på nytt."},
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
  for (const adviceRow& row : adviceTable()) {
    for (std::string_view phrase : row.phrases) {
      if (base::contains(haystack, phrase)) return std::string(row.advice);
    }
  }
  return {};
}

}  // namespace launcher
