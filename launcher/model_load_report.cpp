#include "launcher/model_load_report.hpp"

#include "base/text.hpp"
#include "launcher/failure_report.hpp"
#include "modelserver/ollama_client.hpp"
#include "texts/texts.hpp"

namespace launcher {

bool isMemoryRefusal(const base::error& err) {
  const auto* refusal = base::findPayload<modelserver::modelLoadRefusal>(err);
  // The server's words when a CPU-only machine lacks the memory for the model.
  return refusal &&
         base::contains(base::toLower(refusal->serverText), "requires more system memory");
}

std::string memoryDialogText(int64_t machineMiB) {
  return texts::memoryDialog(machineMiB);
}

std::optional<std::string> modelLoadDialogText(const base::error& err) {
  const auto* refusal = base::findPayload<modelserver::modelLoadRefusal>(err);
  if (!refusal) return std::nullopt;
  if (isMemoryRefusal(err)) return memoryDialogText();
  return texts::modelLoadFailedDialog(base::boundedText(refusal->serverText, kDialogMessageChars)) +
         "\n\n" + texts::manualPointer();
}

}  // namespace launcher
