#include "launcher/failure_report.hpp"

#include "base/text.hpp"
#include "bridge/desktop.hpp"
#include "launcher/hint.hpp"
#include "launcher/model_load_report.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"

namespace launcher {

std::string failureDialogText(const base::error& err) {
  if (std::optional<std::string> text = modelLoadDialogText(err)) return *text;
  std::string text = base::boundedText(err.message(), kDialogMessageChars);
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
