#include "launcher/failure_report.hpp"

#include "base/text.hpp"
#include "bridge/desktop.hpp"
#include "launcher/hint.hpp"
#include "launcher/model_load_report.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

std::string failureDialogText(const base::error& err, std::string_view repairOffer) {
  if (std::optional<std::string> text = modelLoadDialogText(err)) return *text;
  std::string text = base::boundedText(err.message(), kDialogMessageChars);
  if (std::string advice = hint(err); !advice.empty()) text += "\n\n" + advice;
  if (!repairOffer.empty()) text += fmt::format("\n\n{}", repairOffer);
  text += "\n\n" + texts::manualPointer();
  return text;
}

std::string showFailure(const base::error& err, std::string_view text,
                        std::vector<std::string> buttons) {
  runtime::logf(texts::failureLogLine, err);
  std::string answer = bridge::dialog(text, texts::buttonOk(), std::move(buttons));
  if (answer == texts::buttonShowLog()) {
    // The report is over either way; Console not opening has nothing left to tell.
    (void)bridge::openWithApplication("Console", runtime::logPath());
  }
  return answer;
}

void reportFailure(const base::error& err) {
  // Either answer ends the run; only a dialog that offers a repair has one to act on.
  (void)showFailure(err, failureDialogText(err), {texts::buttonShowLog(), texts::buttonOk()});
}

}  // namespace launcher
