#include "launcher/failure_report.hpp"

#include "bridge/desktop.hpp"
#include "launcher/hint.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"

namespace launcher {

std::string failureDialogText(const base::error& err) {
  std::string text = err.message();
  if (std::string advice = hint(err); !advice.empty()) text += "\n\n" + advice;
  text += "\n\nSe også kapittel 9 Feilsøking i bruksanvisningen.";
  return text;
}

void reportFailure(const base::error& err) {
  runtime::logf("FEIL: {}", err);
  if (bridge::dialog(failureDialogText(err), "OK", {"Vis logg", "OK"}) == "Vis logg") {
    // The report is over either way; Console not opening has nothing left to tell.
    (void)bridge::openWithApplication("Console", runtime::logPath());
  }
}

}  // namespace launcher
