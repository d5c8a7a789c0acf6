#include "launcher/model_load_report.hpp"

#include "base/text.hpp"
#include "launcher/failure_report.hpp"
#include "modelserver/ollama_client.hpp"

namespace launcher {

bool isMemoryRefusal(const base::error& err) {
  const auto* refusal = base::findPayload<modelserver::modelLoadRefusal>(err);
  // The server's words when a CPU-only machine lacks the memory for the model.
  return refusal &&
         base::contains(base::toLower(refusal->serverText), "requires more system memory");
}

std::string memoryDialogText(int64_t machineMiB) {
  return fmt::format(
      "Språkmodellen llama3.2 får ikke plass i minnet til den virtuelle Podman-maskinen, så "
      "nettsiden vil ikke få svar.\n\nÅpne Terminal og skriv:\n\n    podman machine stop\n    "
      "podman machine set --memory {}\n    podman machine start\n\nÅpne deretter "
      "Fjelltavlaren på nytt.",
      machineMiB);
}

std::optional<std::string> modelLoadDialogText(const base::error& err) {
  const auto* refusal = base::findPayload<modelserver::modelLoadRefusal>(err);
  if (!refusal) return std::nullopt;
  if (isMemoryRefusal(err)) return memoryDialogText();
  return fmt::format(
      "Språkmodellen llama3.2 kunne ikke startes: {}\n\nSe også kapittel 9 Feilsøking i "
      "bruksanvisningen.",
      base::boundedText(refusal->serverText, kDialogMessageChars));
}

}  // namespace launcher
