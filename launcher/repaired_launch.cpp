#include "launcher/repaired_launch.hpp"

#include <string>

#include "base/text.hpp"
#include "launcher/failure_report.hpp"
#include "launcher/launch.hpp"
#include "launcher/model_load_report.hpp"
#include "launcher/podman_repair.hpp"
#include "launcher/repair_kind.hpp"
#include "modelserver/machine_memory.hpp"
#include "modelserver/podman_machines.hpp"
#include "modelserver/roots_given.hpp"
#include "runtime/root_bundle.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

bool endedWell(const base::error& err) {
  return !err || err == base::errAborted;
}

// A decimal count of bytes in MiB; nothing for any other text.
std::optional<int64_t> mebibytes(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : bytes) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n / (1024 * 1024);
}

machineMemory memoryOfThisMac() {
  machineMemory memory{.runningMiB = std::nullopt,
                       .wantedMiB = modelserver::machineMemoryForThisMac()};
  modelserver::machineList list = modelserver::podmanMachines();
  if (list.err) return memory;  // no figure, so no repair: the report stays as it is
  for (const modelserver::podmanMachine& m : list.machines) {
    if (m.Running) memory.runningMiB = mebibytes(m.Memory);
  }
  return memory;
}

// Whether the Mac adds roots that the machine or the container was not given.
bool lacksMacRoots() {
  const runtime::rootBundle& bundle = runtime::runsRootBundle();
  return modelserver::lacksRoots(modelserver::rootsPart::machine, bundle) ||
         modelserver::lacksRoots(modelserver::rootsPart::container, bundle);
}

std::string repairDialogText(const base::error& err, repairKind kind, int64_t machineMiB) {
  switch (kind) {
    case repairKind::machine:
      return failureDialogText(err, texts::machineRepairOffer());
    case repairKind::container:
      return failureDialogText(err, texts::containerRepairOffer());
    case repairKind::roots:
      return failureDialogText(err, texts::rootsRepairOffer());
    case repairKind::memory:
      // The figure the repair gives, so the dialog says what "Reparer" will do.
      return memoryDialogText(machineMiB) + "\n\n" + texts::memoryRepairOffer();
    case repairKind::none:
      break;
  }
  return failureDialogText(err);
}

}  // namespace

bool launchWithRepair() {
  repairChance chance;
  base::error err = launch(chance);
  if (endedWell(err)) return true;

  machineMemory memory{.runningMiB = std::nullopt, .wantedMiB = 0};
  repairKind kind = chance.used ? repairKind::none
                                : chooseRepair(
                                      err,
                                      [&memory] {
                                        memory = memoryOfThisMac();
                                        return memory;
                                      },
                                      [&chance] { return chance.inPodman && lacksMacRoots(); });
  if (kind == repairKind::none) {
    reportFailure(err);
    return false;
  }
  // "OK" stays the default, so that Return never stops a machine.
  if (showFailure(err, repairDialogText(err, kind, memory.wantedMiB),
                  {texts::buttonShowLog(), texts::buttonRepair(), texts::buttonOk()}) !=
      texts::buttonRepair())
    return false;

  chance.used = true;
  if (base::error failed = runPodmanRepair(kind, memory.wantedMiB,
                                           chance.podman.value_or(modelserver::podmanRelease{}))) {
    reportFailure(failed);
    return false;
  }
  // With the lock still held, the whole launch once more; the page opens again, a fresh
  // tab that works. What fails now is only reported.
  err = launch(chance);
  if (endedWell(err)) return true;
  reportFailure(err);
  return false;
}

}  // namespace launcher
