#include "launcher/model_load_report.hpp"

#include "base/text.hpp"
#include "launcher/failure_report.hpp"
#include "modelserver/ollama_client.hpp"

namespace launcher {

std::optional<std::string> modelLoadDialogText(const base::error& err) {
  const auto* refusal = base::findPayload<modelserver::modelLoadRefusal>(err);
  if (!refusal) return std::nullopt;
  // The server's words when a CPU-only machine lacks the memory for the model.
  if (base::contains(base::toLower(refusal->serverText), "requires more system memory")) {
    return std::string(
        "Språkmodellen llama3.2 får ikke plass i minnet til den virtuelle Podman-maskinen, så "
        "nettsiden vil ikke få svar.\n\nÅpne Terminal og skriv:\n\n    podman machine stop\n    "
        "podman machine set --memory 4096\n    podman machine start\n\nÅpne deretter "
        "Fjelltavlaren på nytt.");
  }
  return fmt::format(
      "Språkmodellen llama3.2 kunne ikke startes: {}\n\nSe også kapittel 9 Feilsøking i "
      "bruksanvisningen.",
      base::boundedText(refusal->serverText, kDialogMessageChars));
}

}  // namespace launcher
