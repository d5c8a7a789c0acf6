#include "launcher/repair_kind.hpp"

#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "launcher/hint.hpp"
#include "launcher/model_load_report.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/provisioning.hpp"

namespace launcher {

namespace {

// "Ollama startet ikke: " over a failed "podman start ollama": the existing container
// cannot be started, whatever it says.
bool existingContainerWouldNotStart(const base::error& err) {
  if (!err.message().starts_with(texts::ollamaDidNotStart() + ": ")) return false;
  const auto* failed = base::findPayload<bridge::cmdError>(err);
  return failed && failed->cmd == "podman start ollama";
}

}  // namespace

repairKind chooseRepair(const base::error& err,
                        const std::function<machineMemory()>& askMachineMemory,
                        const std::function<bool()>& lacksMacRoots) {
  if (!err || err == base::errAborted) return repairKind::none;
  if (base::findPayload<modelserver::modelLoadRefusal>(err)) {
    // Its report shows no advice row, whatever the server's words: only the memory
    // repair, and that only where it can help, with less memory than the rule gives.
    if (!isMemoryRefusal(err)) return repairKind::none;
    machineMemory memory = askMachineMemory();
    bool tooSmall = memory.runningMiB && *memory.runningMiB < memory.wantedMiB;
    return tooSmall ? repairKind::memory : repairKind::none;
  }
  std::optional<texts::id> advice = hintId(err);
  if (advice == texts::id::adviceMachineDidNotStart ||
      advice == texts::id::adviceMachineUnreachable)
    return repairKind::machine;
  if (advice == texts::id::adviceContainerNameTaken) return repairKind::container;
  // A school's root that re-signs the download: only giving on what the Mac trusts can
  // help, and only where the machine or the container lacks it.
  if (advice == texts::id::adviceCertificate)
    return lacksMacRoots && lacksMacRoots() ? repairKind::roots : repairKind::none;
  if (advice) return repairKind::none;
  if (existingContainerWouldNotStart(err)) return repairKind::container;
  if (err.message() == texts::serverDidNotAnswer()) return repairKind::machine;
  return repairKind::none;
}

}  // namespace launcher
